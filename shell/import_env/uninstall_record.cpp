/*
 * Reads an older install's uninstall entry through a registry interface and sorts the outcome into
 * no record, an unreadable one, an invalid one or a usable pair of location and command. The
 * install scope picks the hive, and the key name is checked before it becomes part of a registry
 * path. A separate query only asks whether the uninstall key can be opened, without reading its
 * values.
 */
#include "shell/import_env/uninstall_record.hpp"

#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace text = platform::linux_ports::text;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// How one value counts for the record.
enum class Usable : std::uint8_t { yes, no, error };

Usable usable(const RegistryString& read) {
  switch (read.kind) {
    case RegistryString::Kind::text: return read.text.empty() ? Usable::no : Usable::yes;
    case RegistryString::Kind::key_not_found:
    case RegistryString::Kind::no_value: return Usable::no;
    // Anything but the cases above falls through to an error, so a failed read is not mistaken for
    // a missing value.
    case RegistryString::Kind::error: break;
  }
  return Usable::error;
}

std::string uninstall_key(std::string_view key) { return std::string(kUninstallRoot) + "\\" + std::string(key); }

}  // namespace

Hive hive_of(cleanup::run::InstallScope scope) {
  return scope == cleanup::run::InstallScope::user ? Hive::current_user : Hive::local_machine;
}

bool acceptable_key_name(std::string_view name) {
  if (name.empty() || !text::valid_utf8(name)) return false;
  for (const char32_t c : text::code_points(name)) {
    // Control characters are refused, and so are separators: a name such as "a\b" would address a
    // subkey instead of one key under the root.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') return false;
  }
  return true;
}

cleanup::RecordAnswer read_uninstall_record(const RegistryReader& registry, cleanup::run::InstallScope scope,
                                            std::string_view key) {
  if (!acceptable_key_name(key)) return cleanup::UnreadableRecord{};
  const Hive hive = hive_of(scope);
  const RegistryString command = registry.read_string(hive, uninstall_key(key), "UninstallString");
  // Only a missing uninstall key means that there is no record. If the location's key is missing
  // instead, the record exists but is invalid.
  if (command.kind == RegistryString::Kind::key_not_found) return cleanup::NoRecord{};
  // The old installer keeps the location under its own key, not under the uninstall key.
  const RegistryString location = registry.read_string(hive, "Software\\" + std::string(key), "InstallLocation");
  const Usable command_usable = usable(command);
  const Usable location_usable = usable(location);
  // Errors are weighed before missing values: an empty command with a failed location read is
  // unreadable, not invalid, because the full state is unknown.
  if (command_usable == Usable::error || location_usable == Usable::error) return cleanup::UnreadableRecord{};
  if (command_usable == Usable::no || location_usable == Usable::no) return cleanup::InvalidRecord{};
  return cleanup::UninstallRecord{location.text, command.text};
}

std::expected<bool, IoError> uninstall_key_exists(const RegistryReader& registry, cleanup::run::InstallScope scope,
                                                  std::string_view key) {
  if (!acceptable_key_name(key)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a key name"));
  const std::uint32_t opened = registry.open_key(hive_of(scope), uninstall_key(key));
  if (opened == 0) return true;
  // Only "not found" proves absence; other codes, such as a refusal, become errors so that the
  // caller does not take the key for gone.
  if (opened == kRegistryFileNotFound) return false;
  return std::unexpected(IoError(ErrorKind::Other, "the uninstall key could not be opened"));
}

}  // namespace velquarin_desktop_lib::import_env
