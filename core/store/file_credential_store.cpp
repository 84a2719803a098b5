#include "core/store/file_credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/store/atomic_file.hpp"
#include "core/store/data_protection.hpp"
#include "core/util/digest.hpp"

namespace desktop_core::store::file_credential_store {

namespace {

namespace cs = credential_store;
namespace fs = std::filesystem;

constexpr std::string_view kMagic = "VQCRED1\n";

cs::StoreError failure(cs::StoreErrorCase c, std::string text = {}) { return cs::StoreError{c, std::move(text), {}}; }

cs::StoreError os_failure(int code) {
  const auto c = (code == EACCES || code == EPERM || code == EROFS) ? cs::StoreErrorCase::NoStorageAccess
                                                                    : cs::StoreErrorCase::PlatformFailure;
  return failure(c, fmt::format("Linux error code {}", code));
}

cs::StoreError io_failure(const util::io::IoError& error) {
  if (atomic_file::state_file_error_of(error) != nullptr) return failure(cs::StoreErrorCase::BadStoreFormat);
  return os_failure(error.os_code().value_or(EIO));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The entry's own checks, made before any file is touched.
std::expected<std::string, cs::StoreError> checked_target(const cs::Modifiers& modifiers, const cs::EntrySpec& entry) {
  if (entry.service.empty() || entry.name.empty() || entry.persistence != "Local") {
    return std::unexpected(failure(cs::StoreErrorCase::Invalid));
  }
  std::string target = cs::target_name(modifiers, entry);
  if (char_count(target) > cs::kMaxTargetChars || target.find('\n') != std::string::npos) {
    return std::unexpected(failure(target.find('\n') != std::string::npos ? cs::StoreErrorCase::Invalid
                                                                          : cs::StoreErrorCase::TooLong));
  }
  return target;
}

std::expected<void, cs::StoreError> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_failure(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_failure(errno));
  return {};
}

}  // namespace

fs::path FileCredentialStore::entry_path(const cs::EntrySpec& entry) const {
  return root_ / (util::digest::sha256_hex(cs::target_name(modifiers_, entry)) + ".cred");
}

std::expected<util::secret::SecretBytes, cs::StoreError> FileCredentialStore::get(const cs::EntrySpec& entry) {
  auto target = checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  const std::size_t header = kMagic.size() + target->size() + 1;
  auto read = atomic_file::read_capped(entry_path(entry), header + cs::kMaxValueBytes);
  if (!read) return std::unexpected(io_failure(read.error()));
  if (!*read) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
  util::secret::SecretBytes bytes = std::move(**read);
  const std::string_view text = bytes.view();
  if (text.size() < header || !text.starts_with(kMagic) ||
      text.substr(kMagic.size(), target->size()) != *target || text[header - 1] != '\n') {
    bytes.wipe();
    return std::unexpected(failure(cs::StoreErrorCase::BadStoreFormat));
  }
  util::secret::SecretBytes value(bytes.bytes().subspan(header));
  bytes.wipe();
  return value;
}

std::expected<void, cs::StoreError> FileCredentialStore::set(const cs::EntrySpec& entry,
                                                             std::span<const std::uint8_t> value) {
  auto target = checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  if (value.size() > cs::kMaxValueBytes) return std::unexpected(failure(cs::StoreErrorCase::TooLong));
  if (auto made = make_private_dir(root_); !made) return made;
  util::secret::SecretBytes contents;
  contents.reserve(kMagic.size() + target->size() + 1 + value.size());
  contents.append(kMagic);
  contents.append(*target);
  contents.append(std::string_view("\n"));
  contents.append(value);
  auto outcome = atomic_file::replace_atomically(entry_path(entry), contents.bytes(), true,
                                                 atomic_file::kQuickRenameRetries, atomic_file::accept_all_steps);
  contents.wipe();
  if (!outcome.written()) return std::unexpected(io_failure(*outcome.error()));
  return {};
}

std::expected<void, cs::StoreError> FileCredentialStore::remove(const cs::EntrySpec& entry) {
  auto target = checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  if (::unlink(entry_path(entry).c_str()) != 0) {
    if (errno == ENOENT) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
    return std::unexpected(os_failure(errno));
  }
  return {};
}

std::optional<fs::path> default_root() {
  auto folder = data_protection::user_data_folder();
  if (!folder) return std::nullopt;
  return *folder / "velquarin" / "credentials";
}

cs::StoreMaker store_maker_at(fs::path root) {
  return [root = std::move(root)](const cs::Modifiers& modifiers)
             -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    return std::make_shared<FileCredentialStore>(root, modifiers);
  };
}

cs::StoreMaker platform_store_maker() {
  return [](const cs::Modifiers& modifiers) -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    auto root = default_root();
    if (!root) return std::unexpected(failure(cs::StoreErrorCase::NoDefaultStore));
    return std::make_shared<FileCredentialStore>(std::move(*root), modifiers);
  };
}

}  // namespace desktop_core::store::file_credential_store
