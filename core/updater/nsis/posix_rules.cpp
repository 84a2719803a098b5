/*
 * Fixes the shared path steps to the "/" form: each function hands its arguments unchanged to the
 * template in path_steps.hpp, instantiated with PosixForm, and returns its answer. A change to a
 * rule therefore belongs in the template, where it reaches the Windows form too, or in PosixForm,
 * where it does not. No function here keeps state or needs another to be called first.
 */
#include "core/updater/nsis/posix_rules.hpp"

#include "core/updater/nsis/path_steps.hpp"

namespace desktop_core::updater::nsis::posix {

namespace {
using Form = steps::PosixForm;
}

std::optional<std::string> installer_args(bool no_restart, std::string_view dir) {
  return steps::installer_args<Form>(no_restart, dir);
}

std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) {
  return steps::uninstall_args<Form>(dir);
}

std::optional<std::string> split_command_line(std::string_view command) { return steps::split_command<Form>(command); }

std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                 std::string_view running_exe,
                                                                 const Canonicalise& canonicalise) {
  return steps::validate_install_dir<Form>(location, running_exe, canonicalise);
}

bool is_absolute_path(std::string_view path) { return steps::is_absolute<Form>(path); }
bool is_plain_path(std::string_view path) { return steps::plain_path<Form>(path); }
std::optional<std::string> normalize_path(std::string_view path) { return steps::normalize<Form>(path); }
std::optional<std::vector<std::string>> path_components(std::string_view path) {
  return steps::components<Form>(path);
}
bool paths_equal(std::string_view a, std::string_view b) { return steps::equal<Form>(a, b); }
bool path_is_ancestor(std::string_view a, std::string_view b) { return steps::ancestor<Form>(a, b); }
// Passes ascii_iequal where path_is_ancestor uses the form's exact comparison: "/Data" is an
// ancestor of "/data/x" here, but not there. Letters outside ASCII still have to match byte for
// byte.
bool path_is_ancestor_ignoring_case(std::string_view a, std::string_view b) {
  return steps::ancestor_by<Form>(a, b, steps::ascii_iequal);
}
bool path_within(std::string_view root, std::string_view path) { return steps::within<Form>(root, path); }
bool paths_overlap(std::string_view a, std::string_view b) { return steps::overlap<Form>(a, b); }
bool path_overlaps_any(std::string_view path, std::span<const std::string> list) {
  return steps::overlaps_any<Form>(path, list);
}
LayoutResult check_layout(const LayoutCheck& check) { return steps::layout<Form>(check); }

}  // namespace desktop_core::updater::nsis::posix
