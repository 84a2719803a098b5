#pragma once

// The session's Secret Service (org.freedesktop.secrets, through libsecret) as the home of the program's secrets.
// Each credential of the vault is an item of the program's own schema "app.velquarin.desktop.Credential" in the
// default keyring, found by its one attribute "target" (the Credential Manager's target name, as the file store
// names it) and labelled "Velquarin <target>"; its secret is the value's bytes ("application/octet-stream"). The
// data-protection key is one more such item, of the target "velquarin/protect.key".
//
// Secrets kept in files before (the file store's credentials and the key file, from sessions without a Secret
// Service) move into the keyring as they are met: the item is written, replacing one of the same target, read back
// and compared, and only then is the file removed. A process killed at any step leaves the secret in its file, in
// the keyring or in both, and the next move finishes the job. A file is only ever written while no Secret Service
// is chosen, so a file that is still there holds the newer copy.
//
// libsecret talks to the session bus of DBUS_SESSION_BUS_ADDRESS over the process's shared connection. Every
// operation blocks (a D-Bus round trip or a few; a locked keyring asks the user through the desktop's prompt) and
// may run on any thread; the operations of one process run one at a time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/store/credential_store.hpp"
#include "core/store/data_protection.hpp"
#include "core/util/secret.hpp"

namespace velquarin_desktop_lib::platform::linux_ports::secret_service {

namespace cs = desktop_core::store::credential_store;

inline constexpr std::string_view kSchemaName = "app.velquarin.desktop.Credential";
inline constexpr std::string_view kProtectKeyTarget = "velquarin/protect.key";

// The item of a target: its secret, none when there is no such item. A failure of the service is PlatformFailure
// (NoStorageAccess for a keyring that stays locked), never a case that would make the vault fall back to files.
std::expected<std::optional<desktop_core::util::secret::SecretBytes>, cs::StoreError> lookup(std::string_view target);
// Creates or replaces the item.
std::expected<void, cs::StoreError> store(std::string_view target, std::span<const std::uint8_t> value);
// Removes the item; false when there was none.
std::expected<bool, cs::StoreError> clear(std::string_view target);

// The steps of one move, each reported when it is done: the file read, the item stored, the item read back equal,
// the file removed.
enum class MoveStep : std::uint8_t { read, stored, verified, removed };
using MoveHook = std::function<void(MoveStep)>;

// Moves the credential of one file of the file store into the keyring; NoEntry when there is no such file (another
// process moved it, or it was never made). A file that is not one of the store's, an item that does not read back
// equal or a file that cannot be removed answers its error and leaves the file.
std::expected<void, cs::StoreError> move_credential_file(const std::filesystem::path& file, const MoveHook& hook = {});
// The key file's key into its item, the same way; NoEntry when there is no key file.
std::expected<void, cs::StoreError> move_key_file(const std::filesystem::path& key_file, const MoveHook& hook = {});

// The vault's store over the keyring. `files`: the file store's root, whose file of an entry, while there, is moved
// in before the entry is read, written or removed.
class KeyringStore final : public cs::CredentialStore {
 public:
  KeyringStore(cs::Modifiers modifiers, std::optional<std::filesystem::path> files)
      : modifiers_(std::move(modifiers)), files_(std::move(files)) {}

  std::expected<desktop_core::util::secret::SecretBytes, cs::StoreError> get(const cs::EntrySpec& entry) override;
  std::expected<void, cs::StoreError> set(const cs::EntrySpec& entry, std::span<const std::uint8_t> value) override;
  std::expected<void, cs::StoreError> remove(const cs::EntrySpec& entry) override;

 private:
  // The entry's target, once its file (if any) has moved in.
  std::expected<std::string, cs::StoreError> target_moved_in(const cs::EntrySpec& entry) const;

  cs::Modifiers modifiers_;
  std::optional<std::filesystem::path> files_;
};

cs::StoreMaker keyring_store_maker(std::optional<std::filesystem::path> files);

// The data protector's key as its item, made the first time a protect needs it; a key file left from before moves in
// first. A failure of the service answers data_protection::kGenFailure.
desktop_core::store::data_protection::KeySource keyring_key_source(std::optional<std::filesystem::path> key_file);

}  // namespace velquarin_desktop_lib::platform::linux_ports::secret_service
