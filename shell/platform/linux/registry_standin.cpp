#include "shell/platform/linux/registry_standin.hpp"

#include <cerrno>
#include <sstream>

#include "core/util/whole_file.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

std::string_view hive_prefix(Hive hive) { return hive == Hive::current_user ? "HKCU\\" : "HKLM\\"; }

}  // namespace

std::expected<RegKey, std::uint32_t> RegistryStandin::key(Hive hive, std::string_view subkey) const {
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

import_env::RegistryString RegistryStandin::read_string(Hive hive, std::string_view subkey,
                                                        std::string_view name) const {
  using Kind = import_env::RegistryString::Kind;
  const auto opened = key(hive, subkey);
  if (!opened) {
    if (opened.error() == kErrorFileNotFound) return {Kind::key_not_found, {}, 0};
    return {Kind::error, {}, opened.error()};
  }
  auto value = read_sz(*opened, name);
  if (value) return {Kind::text, std::move(*value), 0};
  const std::uint32_t code = value.error();
  if (code == kErrorFileNotFound || code == kErrorInvalidData || code == kErrorNoUnicodeTranslation) {
    return {Kind::no_value, {}, 0};
  }
  return {Kind::error, {}, code};
}

std::uint32_t RegistryStandin::open_key(Hive hive, std::string_view subkey) const {
  const auto opened = key(hive, subkey);
  return opened ? 0 : opened.error();
}

std::expected<std::optional<std::string>, IoError> install_location(const RegistryStandin& registry,
                                                                    std::string_view product) {
  if (!import_env::acceptable_key_name(product)) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "not a product name"));
  }
  const auto opened =
      registry.key(Hive::current_user, std::string(import_env::kUninstallRoot) + "\\" + std::string(product));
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
