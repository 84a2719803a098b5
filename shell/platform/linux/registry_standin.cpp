/*
 * Answers registry-style reads and writes from a GLib key file. open_key parses the file and
 * gathers a key's values, read_sz picks one of them, and set_sz loads the file, changes one value
 * and replaces it. The functions after the class build uninstall-record lookups and the install
 * record on these three, turning the Windows codes into record answers or IoErrors where their
 * callers need them. Since every open reads the file again, two opens in one lookup may see
 * different contents.
 */
#include "shell/platform/linux/registry_standin.hpp"

#include <glib.h>

#include <cerrno>
#include <memory>

#include "core/store/atomic_file.hpp"
#include "core/util/whole_file.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// The prefix carries the separator, so current_user with "Software\X" makes the group name
// "HKCU\Software\X".
std::string_view hive_prefix(Hive hive) { return hive == Hive::current_user ? "HKCU\\" : "HKLM\\"; }

Hive hive_of(cleanup::run::InstallScope scope) { return scope == cleanup::run::InstallScope::user ? Hive::current_user : Hive::local_machine; }

// How reading one value ended, as the record lookup counts it.
enum class ValueState : std::uint8_t { usable, missing, unreadable };

// The text is filled only when the state is usable.
struct ValueRead {
  ValueState state;
  std::string text;
};

// The key that makes opening its group answer ERROR_ACCESS_DENIED.
constexpr std::string_view kDeniedMark = "!denied";

struct GFreeStrings {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using Strings = std::unique_ptr<gchar*, GFreeStrings>;
struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The file as a key file, comments kept: missing is 2 (or an empty key file when `missing_is_empty`), unreadable
// 5, too large or not a key file 1009.
std::expected<KeyFile, std::uint32_t> load(const std::filesystem::path& path, bool missing_is_empty) {
  namespace whole_file = desktop_core::util::whole_file;
  KeyFile file(g_key_file_new());
  auto opened = whole_file::Reader::open(path);
  if (!opened) {
    // Only a file that is not there counts as missing; every other open failure answers as denied,
    // so set_sz does not take an unreadable file for an empty one and write over it.
    if (opened.error().os_code() != ENOENT) return std::unexpected(kErrorAccessDenied);
    if (missing_is_empty) return file;
    return std::unexpected(kErrorFileNotFound);
  }
  const auto bytes = opened->read_to_end(whole_file::kSmallFileCap);
  if (!bytes) return std::unexpected(kErrorBadDb);
  // Without the keep-comments flag the next set_sz would write the file back without its comments.
  if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_KEEP_COMMENTS, nullptr)) {
    return std::unexpected(kErrorBadDb);
  }
  return file;
}

// A value as the file holds it: "<type>:<data>" after the key file's escapes. Data that is not UTF-8 is kept as
// it stands (escapes and all), for read_sz to refuse; a broken escape leaves the file unreadable as a whole.
std::expected<RegValue, std::uint32_t> typed_value(GKeyFile* file, const char* group, const char* name) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_get_string(file, group, name, &error), g_free);
  std::string value;
  if (text) {
    value = text.get();
  } else {
    // An encoding error is the one failure let through here: the raw value is fetched instead, so
    // that one badly encoded value does not make its whole key unreadable.
    const bool encoding = error && g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING);
    g_clear_error(&error);
    if (!encoding) return std::unexpected(kErrorBadDb);
    const std::unique_ptr<gchar, decltype(&g_free)> raw(g_key_file_get_value(file, group, name, nullptr), g_free);
    if (!raw) return std::unexpected(kErrorBadDb);
    value = raw.get();
  }
  // Splits at the first colon only, so "sz:a:b" gives type "sz" and data "a:b". A value with no
  // colon has no type and counts as a broken file.
  const auto colon = value.find(':');
  if (colon == std::string::npos) return std::unexpected(kErrorBadDb);
  return RegValue{name, value.substr(0, colon), value.substr(colon + 1)};
}

// Text the key file can hold as a group or key name: non-empty UTF-8 without a control character or any of
// `refused`.
bool holdable(std::string_view name, std::string_view refused) {
  if (name.empty() || !text::valid_utf8(name) || text::has_control(name)) return false;
  return name.find_first_of(refused) == std::string_view::npos;
}

// Sorts the codes into the three states. A wrong type, text that is not UTF-8 and an empty string
// all count as missing, while a denied key or a broken file is unreadable. key_missing_is_missing
// decides whether an absent key is an absent value or a failed read.
ValueRead read_value(const RegistryStandin& registry, Hive hive, const std::string& subkey, std::string_view name,
                     bool key_missing_is_missing) {
  const auto key = registry.open_key(hive, subkey);
  if (!key) {
    if (key.error() == kErrorFileNotFound && key_missing_is_missing) return {ValueState::missing, {}};
    return {ValueState::unreadable, {}};
  }
  const auto value = RegistryStandin::read_sz(*key, name);
  if (!value) {
    const auto code = value.error();
    if (code == kErrorFileNotFound || code == kErrorInvalidData || code == kErrorNoUnicodeTranslation) {
      return {ValueState::missing, {}};
    }
    return {ValueState::unreadable, {}};
  }
  if (value->empty()) return {ValueState::missing, {}};
  return {ValueState::usable, *value};
}

}  // namespace

std::expected<RegKey, std::uint32_t> RegistryStandin::open_key(Hive hive, std::string_view subkey) const {
  const auto file = load(file_, false);
  if (!file) return std::unexpected(file.error());
  const std::string wanted = std::string(hive_prefix(hive)) + std::string(subkey);
  bool found = false;
  bool denied = false;
  RegKey key;
  const Strings groups(g_key_file_get_groups(file->get(), nullptr));
  for (gchar** group = groups.get(); *group != nullptr; ++group) {
    // The loop goes on after a match, because groups whose names differ only in case are separate
    // to GLib but one key here; their values are joined in file order.
    if (!import_env::paths::ascii_iequal(*group, wanted)) continue;
    found = true;
    const Strings names(g_key_file_get_keys(file->get(), *group, nullptr, nullptr));
    for (gchar** name = names.get(); name && *name != nullptr; ++name) {
      // The mark is only noted here. A broken value found later in the loop still returns
      // kErrorBadDb, which therefore comes before kErrorAccessDenied.
      if (std::string_view(*name) == kDeniedMark) {
        denied = true;
        continue;
      }
      const auto value = typed_value(file->get(), *group, *name);
      // One value that cannot be parsed fails the whole open, even if the caller wants another
      // value of the key.
      if (!value) return std::unexpected(value.error());
      key.values.push_back(*value);
    }
  }
  if (!found) return std::unexpected(kErrorFileNotFound);
  if (denied) return std::unexpected(kErrorAccessDenied);
  return key;
}

std::uint32_t RegistryStandin::set_sz(Hive hive, std::string_view subkey, std::string_view name,
                                      std::string_view text) const {
  const std::string path = std::string(hive_prefix(hive)) + std::string(subkey);
  // GLib ignores spaces around a key name, so a name that starts or ends with one would not read
  // back the same. holdable refuses an empty name first, which is what makes front() and back()
  // valid. The denied mark is refused too, so a write cannot turn a key into a denied one.
  if (!holdable(path, "[]") || !holdable(name, "=[]") || name.front() == ' ' || name.back() == ' ' ||
      name == kDeniedMark || !text::valid_utf8(text)) {
    return kErrorInvalidData;
  }
  // A missing file loads as an empty one, so the first write creates it.
  const auto file = load(file_, true);
  if (!file) return file.error();
  // The key and the value keep the spelling they have in the file.
  std::string group = path;
  std::string key(name);
  const Strings groups(g_key_file_get_groups(file->get(), nullptr));
  for (gchar** at = groups.get(); *at != nullptr; ++at) {
    if (!import_env::paths::ascii_iequal(*at, path)) continue;
    // Taking over the existing spelling avoids a second group beside the first: writing to
    // "hkcu\software\x" changes a group stored as "HKCU\Software\X".
    group = *at;
    const Strings names(g_key_file_get_keys(file->get(), *at, nullptr, nullptr));
    for (gchar** value = names.get(); value && *value != nullptr; ++value) {
      if (std::string_view(*value) == kDeniedMark) return kErrorAccessDenied;
      if (import_env::paths::ascii_iequal(*value, name)) key = *value;
    }
    break;
  }
  // Adds the type that typed_value splits off again, so "/opt/x" is stored as "sz:/opt/x". GLib
  // applies the escapes and creates the group if it is missing.
  g_key_file_set_string(file->get(), group.c_str(), key.c_str(), ("sz:" + std::string(text)).c_str());
  gsize length = 0;
  const std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file->get(), &length, nullptr), g_free);
  if (!data) return kErrorAccessDenied;
  // The loaded file is changed in memory only; nothing on disk differs until this replacement, and
  // a failed one is reported as denied.
  const auto outcome = desktop_core::store::atomic_file::replace_quick(file_, std::string_view(data.get(), length));
  return outcome.written() ? 0 : kErrorAccessDenied;
}

// The first value whose name matches decides the answer: if its type is not exactly "sz",
// "expand_sz" included, the result is kErrorInvalidData and no later value is tried.
std::expected<std::string, std::uint32_t> RegistryStandin::read_sz(const RegKey& key, std::string_view name) {
  for (const auto& value : key.values) {
    if (!import_env::paths::ascii_iequal(value.name, name)) continue;
    if (value.type != "sz") return std::unexpected(kErrorInvalidData);
    // typed_value lets badly encoded data through as it stands, so the check has to be made here.
    if (!text::valid_utf8(value.data)) return std::unexpected(kErrorNoUnicodeTranslation);
    return value.data;
  }
  return std::unexpected(kErrorFileNotFound);
}

bool acceptable_key_name(std::string_view name) {
  if (name.empty() || !text::valid_utf8(name)) return false;
  for (const char32_t c : text::code_points(name)) {
    // Tests code points, not bytes: U+00C0 is stored as C3 80, and a byte test would refuse it for
    // its 80. A backslash is refused because it would make the name reach into a deeper key.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') return false;
  }
  return true;
}

cleanup::RecordAnswer read_uninstall_record(const RegistryStandin& registry, cleanup::run::InstallScope scope,
                                            std::string_view key) {
  if (!acceptable_key_name(key)) return cleanup::UnreadableRecord{};
  const Hive hive = hive_of(scope);
  const std::string uninstall_key = std::string(kUninstallRoot) + "\\" + std::string(key);
  const auto opened = registry.open_key(hive, uninstall_key);
  // Only an absent uninstall key means there is no record. If it exists but cannot be opened, the
  // command is marked unreadable without a second try.
  if (!opened && opened.error() == kErrorFileNotFound) return cleanup::NoRecord{};
  const ValueRead command = opened ? read_value(registry, hive, uninstall_key, "UninstallString", false)
                                   : ValueRead{ValueState::unreadable, {}};
  // Here an absent key is merely a missing value, so an uninstall key without its "Software\<key>"
  // partner ends as InvalidRecord.
  const ValueRead location = read_value(registry, hive, "Software\\" + std::string(key), "InstallLocation", true);
  // Unreadable is tested before missing: with no command and a denied location the answer is
  // UnreadableRecord, since what the record holds is not known.
  if (command.state == ValueState::unreadable || location.state == ValueState::unreadable) {
    return cleanup::UnreadableRecord{};
  }
  if (command.state == ValueState::missing || location.state == ValueState::missing) return cleanup::InvalidRecord{};
  return cleanup::UninstallRecord{location.text, command.text};
}

std::expected<bool, IoError> uninstall_key_exists(const RegistryStandin& registry, cleanup::run::InstallScope scope,
                                                  std::string_view key) {
  if (!acceptable_key_name(key)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a key name"));
  const auto opened = registry.open_key(hive_of(scope), std::string(kUninstallRoot) + "\\" + std::string(key));
  // A key without values exists as well, because open_key succeeds once a group matches.
  if (opened) return true;
  if (opened.error() == kErrorFileNotFound) return false;
  return std::unexpected(IoError(ErrorKind::Other, "the uninstall key could not be opened"));
}

std::expected<std::optional<std::string>, IoError> install_location(const RegistryStandin& registry,
                                                                    std::string_view product) {
  if (!acceptable_key_name(product)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a product name"));
  const auto opened =
      registry.open_key(Hive::current_user, std::string(kUninstallRoot) + "\\" + std::string(product));
  if (!opened) {
    if (opened.error() == kErrorFileNotFound) return std::optional<std::string>();
    return std::unexpected(IoError(ErrorKind::Other, "the uninstall record could not be opened"));
  }
  const auto value = RegistryStandin::read_sz(*opened, "InstallLocation");
  // An empty location is returned as an empty string, not as none; this differs from read_value,
  // which counts it as missing.
  if (value) return std::optional<std::string>(*value);
  if (value.error() == kErrorFileNotFound) return std::optional<std::string>();
  // A value that is present but unusable is an error here, so the caller can tell it from a
  // product with no location.
  if (value.error() == kErrorInvalidData || value.error() == kErrorNoUnicodeTranslation) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "the install location is not a string"));
  }
  return std::unexpected(IoError(ErrorKind::Other, "the install location could not be read"));
}

std::uint32_t write_install_record(const RegistryStandin& registry, std::string_view product,
                                   std::string_view location, std::string_view version) {
  if (!acceptable_key_name(product)) return kErrorInvalidData;
  const std::string key = std::string(kUninstallRoot) + "\\" + std::string(product);
  for (const auto& [name, text] : {std::pair<std::string_view, std::string_view>{"InstallLocation", location},
                                   {"DisplayName", product},
                                   {"DisplayVersion", version}}) {
    // Each call replaces the file on its own and nothing is rolled back: if DisplayVersion fails,
    // InstallLocation and DisplayName stay written. A product with a bracket passes the name check
    // above but is refused here by set_sz with kErrorInvalidData.
    if (const std::uint32_t code = registry.set_sz(Hive::current_user, key, name, text); code != 0) return code;
  }
  return 0;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
