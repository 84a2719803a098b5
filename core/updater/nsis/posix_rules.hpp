#pragma once

// This machine's form of the path rules and command lines of path_rules.hpp: the same steps on POSIX paths. An
// absolute path begins with "/", "/" alone separates and is written, the root "/" stands for a drive root, and
// names that differ only in case are different files, so every comparison is exact. What differs from the Windows
// form, by rule:
//   installer_args       ":" is refused everywhere and "/" is the separator; the rest as on Windows.
//   uninstall_args       "/" and at least one more character; components after it, split at "/", valid names.
//   validate_install_dir "/" first, at most 238 bytes, not "/" alone, components split at "/", and the canonical
//                        forms compared byte for byte with the location and its "/VelquarinDesktop.exe".
//   split_command_line   the executable must be an absolute path.
//   paths_equal, path_is_ancestor  components compared byte for byte.
// The form-independent rules (text_equal_ignoring_case, is_tag16, classify_io_error, lookup_pair) are the
// Windows ones.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/updater/nsis/path_rules.hpp"

namespace desktop_core::updater::nsis::posix {

std::optional<std::string> installer_args(bool no_restart, std::string_view dir);
std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir);
std::optional<std::string> split_command_line(std::string_view command);
std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                 std::string_view running_exe,
                                                                 const Canonicalise& canonicalise);

// "/" first, no NUL byte and no ".." component.
bool is_absolute_path(std::string_view path);
// "/", at least one more byte, and every component after it, split at "/", a valid Windows name (a doubled or
// trailing "/" leaves an empty one, which is not).
bool is_plain_path(std::string_view path);
// "/" then the components, empty and "." ones dropped; none for a path that is not absolute or has a component
// ending in "." or a blank. The root gives "/".
std::optional<std::string> normalize_path(std::string_view path);
// The normalised path's components; empty for the root.
std::optional<std::vector<std::string>> path_components(std::string_view path);
bool paths_equal(std::string_view a, std::string_view b);
bool path_is_ancestor(std::string_view a, std::string_view b);
// As path_is_ancestor, the components compared ignoring ASCII case: for the checks where a miss is the unsafe
// answer.
bool path_is_ancestor_ignoring_case(std::string_view a, std::string_view b);
bool path_within(std::string_view root, std::string_view path);
bool paths_overlap(std::string_view a, std::string_view b);
bool path_overlaps_any(std::string_view path, std::span<const std::string> list);
LayoutResult check_layout(const LayoutCheck& check);

}  // namespace desktop_core::updater::nsis::posix
