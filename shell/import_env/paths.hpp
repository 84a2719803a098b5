#pragma once

// Path rules of the shell's ports as pure text functions, beside the updater's path rules that the ports share
// (desktop_core::updater::nsis::posix: normalize_path, path_components, paths_equal, path_is_ancestor,
// path_overlaps_any and the rest). The file system of this machine is POSIX, so the ports compare POSIX paths
// (the first set); the Windows forms of the same rules are kept beside them for the texts that Windows gives
// (drive letters, both separators, ASCII case folding).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater/nsis/path_rules.hpp"

namespace velquarin_desktop_lib::import_env::paths {

// dir "/" name, without doubling the separator.
std::string join(std::string_view dir, std::string_view name);
// The parent of a normalised path; none for the root.
std::optional<std::string> parent(std::string_view path);

// Whether the launcher may start this program: an absolute path of plain names (no ".", "..", empty or ":"
// names), with a parent, whose extension is "exe" in any letter case.
bool launch_program_ok(std::string_view program);

// The executable name that this build's installed copy has.
inline constexpr std::string_view kInstalledExeName = desktop_core::updater::nsis::kInstalledExeName;
// Whether the path could be the installed executable by its form: absolute, not beginning with two separators,
// its last component kInstalledExeName in any ASCII case.
bool installed_exe_form(std::string_view exe);

namespace windows_form {

// The launcher's rule on Windows text: a drive letter and ":", a root separator, then plain names none of which
// holds ":", a parent, and the extension "exe" in any letter case.
bool launch_program_ok(std::string_view program);
// The installed-app name rule on Windows text: a leading "\\?\" dropped, absolute drive path, not beginning
// with two separators, last component kInstalledExeName in any ASCII case.
bool installed_exe_form(std::string_view exe);

}  // namespace windows_form

// ASCII-only case-insensitive equality.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace velquarin_desktop_lib::import_env::paths
