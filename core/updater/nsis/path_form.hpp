#pragma once

// The path rules that meet real paths, behind one interface, so that the installer backend and the clean-up work
// on the form of path this machine's ports answer: the Windows form (the rules of path_rules.hpp) where the ports
// give Windows text, the POSIX form (posix_rules.hpp) where they give "/" paths. The wiring chooses the form;
// both are stateless and live for the whole process.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/updater/nsis/path_rules.hpp"

namespace desktop_core::updater::nsis {

class PathForm {
 public:
  virtual ~PathForm() = default;

  // The new build's installer arguments for an install directory.
  virtual std::optional<std::string> installer_args(bool no_restart, std::string_view dir) const = 0;
  // The old build's silent uninstaller arguments for its install directory.
  virtual std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) const = 0;
  virtual std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                           std::string_view running_exe,
                                                                           const Canonicalise& canonicalise) const = 0;
  // Whether two path texts (a path and its canonical form, say) name the same place: ignoring case on Windows
  // (text_equal_ignoring_case), byte for byte on POSIX.
  virtual bool same_path_text(std::string_view a, std::string_view b) const = 0;
  // Whether two paths are the same path: both normalise and their components agree (ignoring ASCII case on
  // Windows, byte for byte on POSIX).
  virtual bool paths_equal(std::string_view a, std::string_view b) const = 0;
  // The program of a command line (an uninstall record's UninstallString), or none.
  virtual std::optional<std::string> split_command_line(std::string_view command) const = 0;
};

const PathForm& windows_form();
const PathForm& posix_form();

}  // namespace desktop_core::updater::nsis
