/*
 * Implements both path forms as thin adapters: each virtual call passes its arguments on
 * unchanged, to the nsis functions for Windows text or to the posix ones for "/" paths, and hands
 * the answer straight back. The two classes are local to this file, so other code gets them
 * through the accessors at the end as PathForm references. Neither class has fields, so calls may
 * come in any order and from several threads.
 */
#include "core/updater/nsis/path_form.hpp"

#include "core/updater/nsis/posix_rules.hpp"

namespace desktop_core::updater::nsis {

namespace {

class WindowsPathForm final : public PathForm {
 public:
  std::optional<std::string> installer_args(bool no_restart, std::string_view dir) const override {
    // The nsis:: qualifier is needed: inside the class the bare name finds this member first, and
    // the call would recurse without end.
    return nsis::installer_args(no_restart, dir);
  }
  std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) const override {
    return nsis::uninstall_args(dir);
  }
  std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                   std::string_view running_exe,
                                                                   const Canonicalise& canonicalise) const override {
    return nsis::validate_install_dir(location, running_exe, canonicalise);
  }
  bool same_path_text(std::string_view a, std::string_view b) const override {
    return text_equal_ignoring_case(a, b);
  }
  bool paths_equal(std::string_view a, std::string_view b) const override { return nsis::paths_equal(a, b); }
  std::optional<std::string> split_command_line(std::string_view command) const override {
    return nsis::split_command_line(command);
  }
};

class PosixPathForm final : public PathForm {
 public:
  std::optional<std::string> installer_args(bool no_restart, std::string_view dir) const override {
    return posix::installer_args(no_restart, dir);
  }
  std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) const override {
    return posix::uninstall_args(dir);
  }
  std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                   std::string_view running_exe,
                                                                   const Canonicalise& canonicalise) const override {
    return posix::validate_install_dir(location, running_exe, canonicalise);
  }
  // Nothing is normalised first, so "/opt/app" and "/opt/app/" differ here, as do "/opt/App" and
  // "/opt/app".
  bool same_path_text(std::string_view a, std::string_view b) const override { return a == b; }
  bool paths_equal(std::string_view a, std::string_view b) const override { return posix::paths_equal(a, b); }
  std::optional<std::string> split_command_line(std::string_view command) const override {
    return posix::split_command_line(command);
  }
};

}  // namespace

const PathForm& windows_form() {
  // Built once, on the first call, even when several threads arrive together; callers may keep the
  // reference but never own the object.
  static const WindowsPathForm form;
  return form;
}

const PathForm& posix_form() {
  static const PosixPathForm form;
  return form;
}

}  // namespace desktop_core::updater::nsis
