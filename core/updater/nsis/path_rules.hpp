#pragma once

// The Windows path rules and the installer command lines that the installer backend, the shell's ports and the
// Electron clean-up all rely on, as pure functions of Windows text. A drive path begins with a letter, ":" and a
// separator; "\" and "/" both separate components and the rules write "\". Comparisons are exact unless a rule
// ignores case. Nothing here touches a file system but validate_install_dir, through the canonicaliser it is
// given, and nothing logs. posix_rules.hpp runs the same steps on this machine's "/" paths.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/io.hpp"

namespace desktop_core::updater::nsis {

// The installed program's executable name in its install directory.
inline constexpr std::string_view kInstalledExeName = "VelquarinDesktop.exe";

// Why validate_install_dir refused a location.
enum class InstallDirClass : std::uint8_t {
  no_location = 0,     // nothing is recorded
  refused = 1,         // the location breaks a rule, or names another place
  not_running_here = 2,  // the running program is not the one installed there
  transient = 3,       // a canonicalisation failed for a reason that may pass
};

// The canonical form of a path (links resolved), or the I/O error of the attempt.
using Canonicalise = std::function<std::expected<std::string, util::io::IoError>(const std::string&)>;

// Why uninstall_args refused a directory: the clean-up's ownership code.
enum class UninstallRefusal : std::uint8_t { refused = 5 };

// The input of check_layout.
struct LayoutCheck {
  std::array<std::string, 2> roots;
  std::array<std::string, 2> others;
  std::vector<std::string> protected_paths;
  std::array<std::optional<std::string>, 2> members;
  bool directories_only = false;  // the members and the protected paths are not checked
};

enum class LayoutResult : std::uint8_t {
  first_member_missing = 4,
  unsound = 5,             // a path does not normalise, the second member is missing, or a member lies outside its root
  protected_overlap = 6,   // a root equals or contains a protected path, or is a drive root
  prefix_overlap = 7,      // a root and an other path share a text prefix
  acceptable = 255,
};

// "/P /UPDATE /R /D=<dir>", or without "/R" for no_restart; the directory is last and unquoted, so none for an
// empty one, one with a control character, '|', '"', '%', '*', '/', '<', '>' or '?', or a ':' other than the
// second byte.
std::optional<std::string> installer_args(bool no_restart, std::string_view dir);

// The silent uninstaller's options, in order, before the directory option; the directory option is the last
// argument: kUninstallDirOption and the directory.
inline constexpr std::array<std::string_view, 4> kUninstallOptions = {"/S", "/KEEP_APP_DATA", "/currentuser",
                                                                      "--keep-shortcuts"};
inline constexpr std::string_view kUninstallDirOption = "_?=";

// "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=<dir>", the directory last and unquoted; refused when the
// text holds "/d=" in any letter case or "--", or is no plain path (is_plain_path).
std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir);

// The executable of a command line: the quoted beginning, or the shortest beginning ending in ".exe" before a
// blank or the end. It must be a drive path ending in ".exe" and no quote may be left; none otherwise.
std::optional<std::string> split_command_line(std::string_view command);

// The recorded install location (quotes around it removed) when it is a plain drive path of at most 238 UTF-16
// units, its canonical form is itself (ignoring case) and the running executable is its kInstalledExeName.
std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                 std::string_view running_exe,
                                                                 const Canonicalise& canonicalise);

bool is_drive_path(std::string_view path);
// A letter, ":" and "\", at least one more byte, and every component after that, split at "\" alone, a valid
// Windows name (a doubled or trailing "\" leaves an empty one, which is not).
bool is_plain_path(std::string_view path);
// "\\?\" dropped before a drive path, the separators folded to single "\", "." components dropped; none for a path
// that is no drive path or has a component ending in "." or a blank. A drive root gives "C:\".
std::optional<std::string> normalize_path(std::string_view path);
// The normalised path's components, the drive ("C:") first; none when it does not normalise.
std::optional<std::vector<std::string>> path_components(std::string_view path);
// The same components, ignoring ASCII case.
bool paths_equal(std::string_view a, std::string_view b);
// a's components are a proper leading part of b's, ignoring ASCII case.
bool path_is_ancestor(std::string_view a, std::string_view b);
// The normalised path lies inside the normalised root, by text; case counts.
bool path_within(std::string_view root, std::string_view path);
// Either does not normalise, or one normalised text begins with the other.
bool paths_overlap(std::string_view a, std::string_view b);
// The path does not normalise, is a drive root, or equals or contains an entry of the list; case counts.
bool path_overlaps_any(std::string_view path, std::span<const std::string> list);
LayoutResult check_layout(const LayoutCheck& check);

// The rules that do not depend on the form of a path.

// Each character replaced by its lower-case mapping when that mapping is one character (ICU's data); texts that
// are not both UTF-8 are equal only when their bytes are.
bool text_equal_ignoring_case(std::string_view a, std::string_view b);
// Exactly 16 lower-case hexadecimal digits.
bool is_tag16(std::string_view text);
// 1 for not found, invalid input and invalid file name; 3 for every other kind.
InstallDirClass classify_io_error(util::io::IoError error);
// The value of the first pair whose key is `key` byte for byte.
std::optional<std::string> lookup_pair(std::span<const std::pair<std::string, std::string>> pairs,
                                       std::string_view key);

}  // namespace desktop_core::updater::nsis
