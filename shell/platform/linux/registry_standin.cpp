#include "shell/platform/linux/registry_standin.hpp"

#include <cerrno>
#include <sstream>

#include "core/util/whole_file.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

std::string_view hive_prefix(Hive hive) { return hive == Hive::current_user ? "HKCU\\" : "HKLM\\"; }

Hive hive_of(cleanup::run::InstallScope scope) { return scope == cleanup::run::InstallScope::user ? Hive::current_user : Hive::local_machine; }

// How reading one value ended, as the record lookup counts it.
enum class ValueState : std::uint8_t { usable, missing, unreadable };

struct ValueRead {
  ValueState state;
  std::string text;
};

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
  namespace whole_file = desktop_core::util::whole_file;
  auto file = whole_file::Reader::open(file_);
  if (!file) return std::unexpected(file.error().os_code() == ENOENT ? kErrorFileNotFound : kErrorAccessDenied);
  const auto text = file->read_to_end(whole_file::kSmallFileCap);
  if (!text) return std::unexpected(kErrorBadDb);
  std::istringstream in(*text);
  const std::string wanted = std::string(hive_prefix(hive)) + std::string(subkey);
  std::string line;
  bool inside = false;
  bool found = false;
  bool denied = false;
  RegKey key;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return std::unexpected(kErrorBadDb);
      inside = import_env::paths::ascii_iequal(std::string_view(line).substr(1, line.size() - 2), wanted);
      found = found || inside;
      continue;
    }
    if (!inside) continue;
    if (line == "!denied") {
      denied = true;
      continue;
    }
    const auto eq = line.find('=');
    const auto colon = line.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || colon == std::string::npos) return std::unexpected(kErrorBadDb);
    key.values.push_back(RegValue{line.substr(0, eq), line.substr(eq + 1, colon - eq - 1), line.substr(colon + 1)});
  }
  if (!found) return std::unexpected(kErrorFileNotFound);
  if (denied) return std::unexpected(kErrorAccessDenied);
  return key;
}

std::expected<std::string, std::uint32_t> RegistryStandin::read_sz(const RegKey& key, std::string_view name) {
  for (const auto& value : key.values) {
    if (!import_env::paths::ascii_iequal(value.name, name)) continue;
    if (value.type != "sz") return std::unexpected(kErrorInvalidData);
    if (!text::valid_utf8(value.data)) return std::unexpected(kErrorNoUnicodeTranslation);
    return value.data;
  }
  return std::unexpected(kErrorFileNotFound);
}

bool acceptable_key_name(std::string_view name) {
  if (name.empty() || !text::valid_utf8(name)) return false;
  for (const char32_t c : text::code_points(name)) {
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
  if (!opened && opened.error() == kErrorFileNotFound) return cleanup::NoRecord{};
  const ValueRead command = opened ? read_value(registry, hive, uninstall_key, "UninstallString", false)
                                   : ValueRead{ValueState::unreadable, {}};
  const ValueRead location = read_value(registry, hive, "Software\\" + std::string(key), "InstallLocation", true);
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
  if (value) return std::optional<std::string>(*value);
  if (value.error() == kErrorFileNotFound) return std::optional<std::string>();
  if (value.error() == kErrorInvalidData || value.error() == kErrorNoUnicodeTranslation) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "the install location is not a string"));
  }
  return std::unexpected(IoError(ErrorKind::Other, "the install location could not be read"));
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
