#pragma once

// The older build's uninstall record in the registry, read as the clean-up needs it, and the registry reads it
// rests on. The registry is a port: the Windows registry opened with KEY_READ in the 64-bit view, or on this machine
// its stand-in (shell/platform/linux/registry_standin.hpp). Nothing here writes a key or a value.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/util/io.hpp"

namespace velquarin_desktop_lib::import_env {

inline constexpr std::uint32_t kRegistryFileNotFound = 2;  // ERROR_FILE_NOT_FOUND

// HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE.
enum class Hive : std::uint8_t { current_user, local_machine };
// user: HKEY_CURRENT_USER; machine: HKEY_LOCAL_MACHINE.
Hive hive_of(desktop_core::app::electron_cleanup::run::InstallScope scope);

// One value read as a plain string.
struct RegistryString {
  enum class Kind : std::uint8_t {
    text,           // a REG_SZ value that converts from UTF-16 (possibly empty)
    key_not_found,  // the key does not exist
    no_value,       // the key exists; the value is missing, of another type or does not convert
    error,          // the key or the value could not be read for another reason (`code`)
  };
  Kind kind = Kind::error;
  std::string text;
  std::uint32_t code = 0;  // the Windows code of an error
};

// The registry as the clean-up reads it. Stateless; any thread.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The value `name` of the key `subkey` (below the hive's root).
  virtual RegistryString read_string(Hive hive, std::string_view subkey, std::string_view name) const = 0;
  // Opens the key: 0 it exists, kRegistryFileNotFound it does not, any other Windows code it could not be opened.
  virtual std::uint32_t open_key(Hive hive, std::string_view subkey) const = 0;
};

inline constexpr std::string_view kUninstallRoot = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Key names: non-empty UTF-8 without a control character (U+0000 to U+001F, U+007F to U+009F), "/" or "\".
bool acceptable_key_name(std::string_view name);

// The record of the key name: "UninstallString" of kUninstallRoot\<key> and "InstallLocation" of Software\<key>,
// in the scope's hive. No record when the uninstall key does not exist (the second value is then not read);
// unreadable when either read fails otherwise, or for a key name that is refused (nothing is read then); invalid
// when either value is missing, empty or no plain string, or Software\<key> does not exist.
desktop_core::app::electron_cleanup::RecordAnswer read_uninstall_record(
    const RegistryReader& registry, desktop_core::app::electron_cleanup::run::InstallScope scope,
    std::string_view key);

// Whether kUninstallRoot\<key> exists in the scope's hive: InvalidInput "not a key name" for a refused name,
// Other "the uninstall key could not be opened" for any failure but not found.
std::expected<bool, desktop_core::util::io::IoError> uninstall_key_exists(
    const RegistryReader& registry, desktop_core::app::electron_cleanup::run::InstallScope scope,
    std::string_view key);

}  // namespace velquarin_desktop_lib::import_env
