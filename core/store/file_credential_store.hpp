#pragma once

// The Linux credential store: one file per credential under a private folder of the user's data folder
// (mode 0700 folders, 0600 files), named by the SHA-256 of the credential's target and holding the target beside
// the value, with the Credential Manager's limits and failure answers.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/store/credential_store.hpp"

namespace desktop_core::store::file_credential_store {

class FileCredentialStore final : public credential_store::CredentialStore {
 public:
  FileCredentialStore(std::filesystem::path root, credential_store::Modifiers modifiers)
      : root_(std::move(root)), modifiers_(std::move(modifiers)) {}

  std::expected<util::secret::SecretBytes, credential_store::StoreError> get(
      const credential_store::EntrySpec& entry) override;
  std::expected<void, credential_store::StoreError> set(const credential_store::EntrySpec& entry,
                                                        std::span<const std::uint8_t> value) override;
  std::expected<void, credential_store::StoreError> remove(const credential_store::EntrySpec& entry) override;

  // The file that holds an entry.
  std::filesystem::path entry_path(const credential_store::EntrySpec& entry) const;

 private:
  std::filesystem::path root_;
  credential_store::Modifiers modifiers_;
};

// One credential as its file holds it.
struct StoredCredential {
  std::string target;
  util::secret::SecretBytes value;
};
// The credential a file of the store holds, whatever entry it is for: NoEntry when there is no such file,
// BadStoreFormat when it is not one of ours.
std::expected<StoredCredential, credential_store::StoreError> read_credential_file(const std::filesystem::path& file);
// The credential files under a store's root, in name order; none when the folder is not there.
std::vector<std::filesystem::path> credential_files(const std::filesystem::path& root);

// <user data folder>/velquarin/credentials, or none when the user has no data folder.
std::optional<std::filesystem::path> default_root();
// Makes the store under default_root(); NoDefaultStore when there is none.
credential_store::StoreMaker platform_store_maker();
// Makes the store under root.
credential_store::StoreMaker store_maker_at(std::filesystem::path root);

}  // namespace desktop_core::store::file_credential_store
