/*
 * Keeps each credential in a file of its own, holding a magic, the target name, a line break and
 * the value. The file's name is a hash of the target, so get, set and remove find it without an
 * index, and the target inside lets get confirm that the file belongs to the entry. An object
 * holds only its folder and naming parts, and set creates the folder when it is needed. The store
 * makers at the end choose that folder.
 */
#include "core/store/file_credential_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Splits refused access from other failures: EACCES (13) becomes NoStorageAccess with "Linux error
// code 13", while ENOSPC (28) becomes PlatformFailure.
cs::StoreError os_failure(int code) {
  const auto c = (code == EACCES || code == EPERM || code == EROFS) ? cs::StoreErrorCase::NoStorageAccess
                                                                    : cs::StoreErrorCase::PlatformFailure;
  return failure(c, fmt::format("Linux error code {}", code));
}

// Errors that atomic_file knows as its own mean bad contents; the others pass on their system
// code, or EIO if they carry none.
cs::StoreError io_failure(const util::io::IoError& error) {
  if (atomic_file::state_file_error_of(error) != nullptr) return failure(cs::StoreErrorCase::BadStoreFormat);
  return os_failure(error.os_code().value_or(EIO));
}

// An existing folder is no error, and its mode is set to 0700 again on each call. Parent folders
// made on the way do not get this mode.
std::expected<void, cs::StoreError> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_failure(ec.value()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(os_failure(errno));
  return {};
}

}  // namespace

// Hashing gives names of one length and keeps characters such as '/' in the target out of the
// path.
fs::path FileCredentialStore::entry_path(const cs::EntrySpec& entry) const {
  return root_ / (util::digest::sha256_hex(cs::target_name(modifiers_, entry)) + ".cred");
}

std::expected<util::secret::SecretBytes, cs::StoreError> FileCredentialStore::get(const cs::EntrySpec& entry) {
  auto target = cs::checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  auto stored = read_credential_file(entry_path(entry));
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Catches a file that was copied or renamed to another entry's name; its value is wiped, not
  // returned.
  if (stored->target != *target) {
    stored->value.wipe();
    return std::unexpected(failure(cs::StoreErrorCase::BadStoreFormat));
  }
  return std::move(stored->value);
}

std::expected<StoredCredential, cs::StoreError> read_credential_file(const fs::path& file) {
  // A UTF-8 character takes at most four bytes, so the largest valid file has 8 + 32767 * 4 + 1 +
  // 2560 = 133637 bytes.
  auto read = atomic_file::read_capped(file, kMagic.size() + cs::kMaxTargetChars * 4 + 1 + cs::kMaxValueBytes);
  if (!read) return std::unexpected(io_failure(read.error()));
  if (!*read) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
  util::secret::SecretBytes bytes = std::move(**read);
  const std::string_view text = bytes.view();
  // The search starts behind the magic, which itself ends in a line break. Only the first break
  // found ends the target, so the value may contain more. In "VQCRED1\nab\nxy" line_end is 10, the
  // target is "ab" and the value starts at 11. A break right at 8 would mean an empty target and
  // is refused.
  const std::size_t line_end = text.find('\n', kMagic.size());
  if (!text.starts_with(kMagic) || line_end == std::string_view::npos || line_end == kMagic.size() ||
      text.size() - line_end - 1 > cs::kMaxValueBytes) {
    bytes.wipe();
    return std::unexpected(failure(cs::StoreErrorCase::BadStoreFormat));
  }
  // Must be built before bytes is wiped, as text is only a view into it.
  StoredCredential stored{std::string(text.substr(kMagic.size(), line_end - kMagic.size())),
                          util::secret::SecretBytes(bytes.bytes().subspan(line_end + 1))};
  bytes.wipe();
  return stored;
}

// A folder that cannot be opened gives an empty list, and an error on the way ends the list with
// the files found so far. Sorting makes the order independent of the file system.
std::vector<fs::path> credential_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".cred" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::expected<void, cs::StoreError> FileCredentialStore::set(const cs::EntrySpec& entry,
                                                             std::span<const std::uint8_t> value) {
  auto target = cs::checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  if (value.size() > cs::kMaxValueBytes) return std::unexpected(failure(cs::StoreErrorCase::TooLong));
  if (auto made = make_private_dir(root_); !made) return made;
  util::secret::SecretBytes contents;
  // Reserves the full size so that the buffer need not grow while it holds the secret.
  contents.reserve(kMagic.size() + target->size() + 1 + value.size());
  contents.append(kMagic);
  contents.append(*target);
  contents.append(std::string_view("\n"));
  contents.append(value);
  auto outcome = atomic_file::replace_atomically(entry_path(entry), contents.bytes(), true,
                                                 atomic_file::kQuickRenameRetries, atomic_file::accept_all_steps);
  // Wiped before the outcome is looked at, so that success and failure are both covered.
  contents.wipe();
  if (!outcome.written()) return std::unexpected(io_failure(*outcome.error()));
  return {};
}

std::expected<void, cs::StoreError> FileCredentialStore::remove(const cs::EntrySpec& entry) {
  auto target = cs::checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  // unlink itself tells whether the file was there. With no check beforehand, a removal by another
  // process in between simply shows up as NoEntry.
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

// The root is copied for each store, so one maker can be called repeatedly. Making a store touches
// no file.
cs::StoreMaker store_maker_at(fs::path root) {
  return [root = std::move(root)](const cs::Modifiers& modifiers)
             -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    return std::make_shared<FileCredentialStore>(root, modifiers);
  };
}

cs::StoreMaker platform_store_maker() {
  return [](const cs::Modifiers& modifiers) -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    // Looked up when a store is made, not when the maker is, so the environment at that moment
    // counts.
    auto root = default_root();
    if (!root) return std::unexpected(failure(cs::StoreErrorCase::NoDefaultStore));
    return std::make_shared<FileCredentialStore>(std::move(*root), modifiers);
  };
}

}  // namespace desktop_core::store::file_credential_store
