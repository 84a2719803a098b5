/*
 * Keeps credentials and the protection key in the Secret Service through libsecret, each item
 * found by its "target" attribute. lookup, store and clear make the service calls one at a time
 * under a process-wide mutex; KeyringStore and the key source are built on them. Values still held
 * in files are moved in on reading: stored, read back, compared, and only then is the file
 * unlinked, so a failed move leaves the file in place. Setting or removing an entry does not move
 * its file but deletes it.
 */
#include "shell/platform/linux/secret_service.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "core/store/file_credential_store.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports::secret_service {

namespace {

namespace dp = desktop_core::store::data_protection;
namespace fcs = desktop_core::store::file_credential_store;
using desktop_core::util::secret::SecretBytes;

constexpr const char* kContentType = "application/octet-stream";

// The keyring's operations of this process, one at a time: libsecret's blocking calls each run a loop of their own.
std::mutex& keyring_mutex() {
  static std::mutex mutex;
  return mutex;
}

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    // The zeroed struct leaves the attribute after "target" without a name, which ends the list
    // for libsecret. The name is read as a C string, so kSchemaName has to end with a null byte.
    SecretSchema s{};
    s.name = kSchemaName.data();
    // With no flags the schema name is matched as well, so an item of another schema with the same
    // target is not found.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "target";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &kSchema;
}

cs::StoreError failure(cs::StoreErrorCase c, std::string text = {}) { return cs::StoreError{c, std::move(text), {}}; }

// A failure of the service. Never NoDefaultStore or NotSupportedByStore: those make the vault fall back to files.
cs::StoreError service_failure(GError* error) {
  // A locked keyring, a D-Bus denial and a cancelled prompt count as refused access; everything
  // else, a null error included, is a platform failure.
  const bool refused = error != nullptr && (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                                            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
                                            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  std::string text = fmt::format("Secret Service: {}", error != nullptr ? error->message : "no answer");
  // Takes over the error and frees it, so callers must not touch it afterwards. The text is
  // formatted first because the message goes with the error.
  if (error != nullptr) g_error_free(error);
  return failure(refused ? cs::StoreErrorCase::NoStorageAccess : cs::StoreErrorCase::PlatformFailure,
                 std::move(text));
}

cs::StoreError os_failure(int code) {
  return failure(cs::StoreErrorCase::PlatformFailure, fmt::format("Linux error code {}", code));
}

// The item's attributes; `target` must outlive the table.
struct Attributes {
  explicit Attributes(const std::string& target) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(target.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  // A copy would release the same table a second time.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// D-Bus carries text only as UTF-8.
std::expected<std::string, cs::StoreError> usable_target(std::string_view target) {
  if (target.empty() || !text::valid_utf8(target)) return std::unexpected(failure(cs::StoreErrorCase::Invalid));
  return std::string(target);
}

// Removes a file that has moved in; one already gone counts as removed.
std::expected<void, cs::StoreError> remove_file(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_failure(errno));
  return {};
}

// Writes the item, reads it back and compares, then removes the file: the steps every move takes.
std::expected<void, cs::StoreError> move_in(const std::filesystem::path& file, std::string_view target,
                                            SecretBytes& value, const MoveHook& hook) {
  const auto report = [&hook](MoveStep step) {
    if (hook) hook(step);
  };
  report(MoveStep::read);
  auto stored = store(target, value.bytes());
  if (!stored) {
    // The value is wiped on every way out of this function; here the file is left as it was, so
    // the move can be tried again.
    value.wipe();
    return stored;
  }
  report(MoveStep::stored);
  auto back = lookup(target);
  // The comparison has to come before the wipes, and the wipes before the returns below. A failed
  // lookup, an absent item and a different value all make this false, and in each case the file
  // stays.
  const bool equal = back && *back && (*back)->view() == value.view();
  if (back && *back) (*back)->wipe();
  value.wipe();
  if (!back) return std::unexpected(std::move(back.error()));
  if (!equal) return std::unexpected(failure(cs::StoreErrorCase::PlatformFailure, "Secret Service: not read back"));
  report(MoveStep::verified);
  // Unlinking comes last: until then both places hold the value, so a process that stops midway
  // leaves a file that the next move simply takes again.
  if (auto removed = remove_file(file); !removed) return removed;
  report(MoveStep::removed);
  return {};
}

}  // namespace

std::expected<std::optional<SecretBytes>, cs::StoreError> lookup(std::string_view target) {
  auto checked = usable_target(target);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const Attributes attributes(*checked);
  GError* error = nullptr;
  std::lock_guard lock(keyring_mutex());
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attributes.table, nullptr, &error);
  // A null value alone is no failure: with no error set it means that no item matches.
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(service_failure(error));
  }
  if (value == nullptr) return std::optional<SecretBytes>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Must be built before the unref below, since bytes points into the value's own memory.
  SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
  // libsecret keeps the secret in its own memory, which it clears when the value goes.
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(out));
}

std::expected<void, cs::StoreError> store(std::string_view target, std::span<const std::uint8_t> value) {
  auto checked = usable_target(target);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const Attributes attributes(*checked);
  const std::string label = "Velquarin " + *checked;
  // An empty span may have a null pointer, so an empty string is passed with length 0. The length
  // is given explicitly because a secret may contain null bytes.
  SecretValue* secret = secret_value_new(value.empty() ? "" : reinterpret_cast<const gchar*>(value.data()),
                                         static_cast<gssize>(value.size()), kContentType);
  GError* error = nullptr;
  std::lock_guard lock(keyring_mutex());
  // An item with the same attributes in the default collection is updated, so storing twice leaves
  // the later value.
  const gboolean done = secret_password_storev_binary_sync(schema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                                           label.c_str(), secret, nullptr, &error);
  secret_value_unref(secret);
  if (!done || error != nullptr) return std::unexpected(service_failure(error));
  return {};
}

std::expected<bool, cs::StoreError> clear(std::string_view target) {
  auto checked = usable_target(target);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const Attributes attributes(*checked);
  GError* error = nullptr;
  std::lock_guard lock(keyring_mutex());
  const gboolean removed = secret_password_clearv_sync(schema(), attributes.table, nullptr, &error);
  if (error != nullptr) return std::unexpected(service_failure(error));
  // False without an error means that nothing matched; KeyringStore::remove uses this to tell an
  // absent entry from a removed one.
  return removed != FALSE;
}

std::expected<void, cs::StoreError> move_credential_file(const std::filesystem::path& file, const MoveHook& hook) {
  auto read = fcs::read_credential_file(file);
  if (!read) return std::unexpected(std::move(read.error()));
  // The item is named by the target read from the file, not by one the caller gives.
  return move_in(file, read->target, read->value, hook);
}

std::expected<void, cs::StoreError> move_key_file(const std::filesystem::path& key_file, const MoveHook& hook) {
  auto key = dp::read_key_file(key_file);
  if (!key) {
    // An absent file becomes NoEntry, which the key source takes as nothing to move; the other
    // codes stop it.
    if (key.error() == ENOENT) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
    if (key.error() == dp::kInvalidData) return std::unexpected(failure(cs::StoreErrorCase::BadStoreFormat));
    return std::unexpected(os_failure(static_cast<int>(key.error())));
  }
  return move_in(key_file, kProtectKeyTarget, *key, hook);
}

std::expected<std::string, cs::StoreError> KeyringStore::target_moved_in(const cs::EntrySpec& entry) const {
  auto target = cs::checked_target(modifiers_, entry);
  // Returns here both for a refused target, with its error, and for a store without a file
  // directory, which has nothing to move.
  if (!target || !files_) return target;
  const auto file = fcs::FileCredentialStore(*files_, modifiers_).entry_path(entry);
  auto moved = move_credential_file(file);
  // NoEntry lets the call go on to the keyring. Any other failure is returned, because looking
  // further could report an entry as absent while its value still sits in the file.
  if (!moved && moved.error().error != cs::StoreErrorCase::NoEntry) return std::unexpected(std::move(moved.error()));
  return target;
}

std::expected<SecretBytes, cs::StoreError> KeyringStore::get(const cs::EntrySpec& entry) {
  auto target = target_moved_in(entry);
  if (!target) return std::unexpected(std::move(target.error()));
  // Runs after the move, so a value that was in a file until now is already read from the keyring.
  auto value = lookup(*target);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
  return std::move(**value);
}

std::expected<void, cs::StoreError> KeyringStore::set(const cs::EntrySpec& entry, std::span<const std::uint8_t> value) {
  auto target = cs::checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  if (value.size() > cs::kMaxValueBytes) return std::unexpected(failure(cs::StoreErrorCase::TooLong));
  // The keyring is written before the file goes: if storing fails, the file still holds the
  // earlier value.
  if (auto stored = store(*target, value); !stored) return stored;
  // A file of the entry left from before would move over the new value later.
  if (files_) return remove_file(fcs::FileCredentialStore(*files_, modifiers_).entry_path(entry));
  return {};
}

std::expected<void, cs::StoreError> KeyringStore::remove(const cs::EntrySpec& entry) {
  auto target = cs::checked_target(modifiers_, entry);
  if (!target) return std::unexpected(std::move(target.error()));
  bool had_file = false;
  if (files_) {
    const auto file = fcs::FileCredentialStore(*files_, modifiers_).entry_path(entry);
    // Looked up before the removal, because remove_file answers the same whether or not a file was
    // there.
    had_file = ::access(file.c_str(), F_OK) == 0;
    // The file goes first; if it outlived the keyring item, the next get would move the deleted
    // value back in. When it cannot be removed, the keyring is left untouched.
    if (auto removed = remove_file(file); !removed) return removed;
  }
  auto cleared = clear(*target);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  // The entry was absent only if neither place had it: a file with no keyring item is still a
  // successful removal.
  if (!*cleared && !had_file) return std::unexpected(failure(cs::StoreErrorCase::NoEntry));
  return {};
}

cs::StoreMaker keyring_store_maker(std::optional<std::filesystem::path> files) {
  return [files = std::move(files)](const cs::Modifiers& modifiers)
             -> std::expected<std::shared_ptr<cs::CredentialStore>, cs::StoreError> {
    return std::make_shared<KeyringStore>(modifiers, files);
  };
}

dp::KeySource keyring_key_source(std::optional<std::filesystem::path> key_file) {
  return [key_file = std::move(key_file)](bool create) -> std::expected<SecretBytes, std::uint32_t> {
    if (key_file) {
      auto moved = move_key_file(*key_file);
      // A key file that is there but cannot be moved stops the call, so no new key is made beside
      // the one it holds.
      if (!moved && moved.error().error != cs::StoreErrorCase::NoEntry) return std::unexpected(dp::kGenFailure);
    }
    auto found = lookup(kProtectKeyTarget);
    if (!found) return std::unexpected(dp::kGenFailure);
    if (*found) return std::move(**found);
    // Without create a missing key is only reported; nothing is written to the keyring.
    if (!create) return std::unexpected(dp::kInvalidData);
    auto made = dp::new_key();
    if (!made) return std::unexpected(made.error());
    const auto stored = store(kProtectKeyTarget, made->bytes());
    // Wiped before the result is checked, so a failed store does not skip it.
    made->wipe();
    if (!stored) return std::unexpected(dp::kGenFailure);
    // What the keyring holds now is the key, should another process have stored its own in the meantime.
    auto kept = lookup(kProtectKeyTarget);
    if (!kept || !*kept) return std::unexpected(dp::kGenFailure);
    return std::move(**kept);
  };
}

}  // namespace velquarin_desktop_lib::platform::linux_ports::secret_service
