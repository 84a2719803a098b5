#pragma once

// Shell links as this machine keeps them: Desktop Entry files, read and written with GLib's key file, under the
// names the shortcut logic gives them ("Velquarin.lnk" and other names ending ".lnk"), in the XDG folders. Desktop
// menus list only ".desktop" names, so these stay out of the menus, while GLib loads them by path as any desktop
// entry.
//
//   [Desktop Entry]
//   Type=Application
//   Name=Velquarin                              the file name up to its last ".lnk"
//   Exec="/opt/velquarin/VelquarinDesktop.exe"  the target alone, quoted by the Desktop Entry rules
//   Path=/opt/velquarin                         the working directory
//   StartupWMClass=app.velquarin.desktop        the id; no key when there is none
//
// A file that is no key file, has no "Desktop Entry" group of Type "Application", has no Exec or no absolute
// target in it does not read as a link; an empty StartupWMClass reads as an unusable id.
//
// The folders are resolved from the environment at each call, never cached: kind 0 $XDG_DATA_HOME/applications,
// kind 1 the XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs (else $HOME/Desktop), kind 2 (which the XDG
// folders have no place for) $XDG_DATA_HOME/app.velquarin.desktop/UserPinned. The XDG homes default to
// $HOME/.local/share and $HOME/.config; a relative value counts as unset.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/import_env/shell_links.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

using import_env::IoError;

// The one argument `text` as the Exec key writes it: in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash and '%' written "%%".
std::string quote_exec_argument(std::string_view text);
// The arguments of an Exec value by the Desktop Entry rules ("%%" read as '%'): arguments apart by spaces, each
// either quoted as above or free of the reserved characters (quotes, backslash, '$', '`', '<', '>', '~', '|', '&',
// ';', '*', '?', '#', '(', ')', tab and line breaks); none for a value that breaks them, holds a field code
// ("%f", "%U" and the like) or holds no argument.
std::optional<std::vector<std::string>> split_exec(std::string_view exec);

// The shell links of this machine. The apartment calls do nothing and answer S_OK.
class DesktopEntryLinks final : public import_env::ShellLinks {
 public:
  std::int32_t enter_apartment() const override;
  void leave_apartment() const override;
  // NotFound "the folder cannot be resolved" when the folder needs a home and HOME is not an absolute path;
  // InvalidInput for a kind other than 0, 1 and 2.
  std::expected<std::string, IoError> known_folder(int kind) const override;
  // The file read (links followed, at most 1 MiB) and parsed as above: InvalidData when it is no link.
  std::expected<import_env::ShortcutRead, IoError> load_link(const std::string& path) const override;
  // Written in place, without following a link at `path`, and flushed to disk before it answers; InvalidInput for a
  // text that holds a NUL.
  std::expected<void, IoError> save_link(const std::string& path, const std::string& target,
                                         const std::string& work_dir,
                                         const std::optional<std::string>& id) const override;
};

}  // namespace velquarin_desktop_lib::platform::linux_ports
