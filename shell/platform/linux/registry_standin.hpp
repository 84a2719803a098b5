#pragma once

// The registry as this machine keeps it: a small key file (GLib's GKeyFile, the desktop-entry syntax) under the
// data root that stands for the keys and values the ports read and the install writes. It answers as the
// registry does, with Windows codes (0 done, 2 ERROR_FILE_NOT_FOUND, 5 ERROR_ACCESS_DENIED, 13 ERROR_INVALID_DATA,
// 1113 ERROR_NO_UNICODE_TRANSLATION, 1009 ERROR_BADDB for a file that cannot be read as a whole).
//
//   # a comment
//   [HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velquarin]
//   InstallLocation=sz:/opt/velquarin
//   Version=dword:3
//   [HKLM\Software\Guarded]
//   !denied=                     (opening this key answers ERROR_ACCESS_DENIED)
//
// A group is a key path, a key a value name; both compare ASCII case-insensitively. A value is "<type>:<data>" with
// the key file's escapes (\\, \s, \n, \t, \r); its type is "sz", "expand_sz", "dword" or "binary"; sz data must be
// UTF-8 (anything else reads as ERROR_NO_UNICODE_TRANSLATION). The file is read at every open, so the stand-in
// holds no state; a write reads it, changes the one value and replaces it whole, keeping its other groups, values
// and comments as they were.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/util/io.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidData = 13;
inline constexpr std::uint32_t kErrorBadDb = 1009;
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;

enum class Hive : std::uint8_t { current_user, local_machine };

struct RegValue {
  std::string name;
  std::string type;
  std::string data;
};

struct RegKey {
  std::vector<RegValue> values;
};

class RegistryStandin {
 public:
  explicit RegistryStandin(std::filesystem::path file) : file_(std::move(file)) {}

  // The key, or the Windows code of the failure.
  std::expected<RegKey, std::uint32_t> open_key(Hive hive, std::string_view subkey) const;
  // A REG_SZ value's text; 2 when it is missing, 13 for another type, 1113 for data that is not UTF-8.
  static std::expected<std::string, std::uint32_t> read_sz(const RegKey& key, std::string_view name);
  // Sets a REG_SZ value, creating the key and the file when they are missing: 0, or 5 for a denied key or a file
  // that cannot be read or replaced, 1009 for a file that cannot be read as a whole, 13 for a key path, name or
  // text the file cannot hold (not UTF-8, a control character, a bracket in a path, "=" in a name).
  std::uint32_t set_sz(Hive hive, std::string_view subkey, std::string_view name, std::string_view text) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

// The registry file's name in the data root: one per user, beside the data directories of both flavours, as the
// user's hive is. It holds the install record the installed-app check reads.
inline constexpr std::string_view kRegistryFileName = "registry-standin.ini";

// Key and product names: non-empty UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F),
// "/" or "\".
bool acceptable_key_name(std::string_view name);

// The old build's record under its uninstall key name: UninstallString of the uninstall key, InstallLocation of
// "Software\<key>", in the scope's hive.
desktop_core::app::electron_cleanup::RecordAnswer read_uninstall_record(
    const RegistryStandin& registry, desktop_core::app::electron_cleanup::run::InstallScope scope, std::string_view key);
// Whether the uninstall key exists: InvalidInput "not a key name", Other "the uninstall key could not be opened".
std::expected<bool, desktop_core::util::io::IoError> uninstall_key_exists(
    const RegistryStandin& registry, desktop_core::app::electron_cleanup::run::InstallScope scope, std::string_view key);
// The current user's InstallLocation of the product's uninstall key; none when the key or value is missing.
std::expected<std::optional<std::string>, desktop_core::util::io::IoError> install_location(
    const RegistryStandin& registry, std::string_view product);

// Writes the product's uninstall record as its installer does, in the current user's uninstall key:
// InstallLocation, DisplayName (the product) and DisplayVersion. 0, or the Windows code of the first failed write.
std::uint32_t write_install_record(const RegistryStandin& registry, std::string_view product,
                                   std::string_view location, std::string_view version);

inline constexpr std::string_view kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace velquarin_desktop_lib::platform::linux_ports
