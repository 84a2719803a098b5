#pragma once

// The shortcuts of the clean-up of the older build: this build's Start-menu shortcut "Velquarin.lnk" kept opening
// the installed executable with this build's id, written so that it is never left half written under its own
// name, and, once the older build is gone, its shortcuts in the user's folders pointed at this build or deleted
// when they lead into its install directory at files that are gone.
//
// Every shell-link and known-folder step runs on its own "shortcuts-com" thread (com_thread.hpp) while the
// caller, the clean-up's thread, waits; the shell is handed in. The paths are this machine's, compared by the
// POSIX form of the path rules (components byte for byte), as the clean-up compares the paths that this machine's
// port answers. Nothing is kept between calls.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/util/io.hpp"
#include "shell/import_env/shell_links.hpp"

namespace velquarin_desktop_lib::import_env {

inline constexpr std::string_view kShortcutName = "Velquarin.lnk";
inline constexpr std::string_view kOldExeName = "Velquarin.exe";
inline constexpr std::string_view kTempSuffix = ".velquarin-tmp";
inline constexpr std::string_view kPinnedTaskBar = "TaskBar";
inline constexpr std::size_t kMaxAppIdUnits = 128;
inline constexpr std::size_t kMaxFolderEntries = 4096;

// The folder of a kind (0 the Start menu's programs, 1 the desktop, 2 the pinned taskbar: the pinned folder
// joined with "TaskBar"), looked up on its own thread; InvalidData for a path that is not UTF-8.
std::expected<std::string, IoError> shortcut_folder(const ShellLinks& shell, int kind);
// The folders of the kinds 0, 1 and 2, in that order, one thread each.
std::vector<std::expected<std::string, IoError>> shortcut_folders(const ShellLinks& shell);

// The shell-link steps themselves, to be run on a "shortcuts-com" thread. Reading: InvalidInput for a path that is
// not UTF-8 or holds a NUL, else the shell's answer. Writing: InvalidInput for a path that is not UTF-8, or a path,
// target, working directory or id that holds a NUL.
std::expected<ShortcutRead, IoError> read_shortcut(const ShellLinks& shell, const std::string& path);
std::expected<void, IoError> write_shortcut(const ShellLinks& shell, const std::string& path, const std::string& target,
                                            const std::string& work_dir, const std::optional<std::string>& id);

// Whether two paths name the same file: the same path, or, when both are paths, the same final path once the
// file system has resolved both.
bool same_file(std::string_view a, std::string_view b);

// Whether folder/Velquarin.lnk opens `target` and carries `id` byte for byte. InvalidInput, before any file is
// looked at, for a target that is no absolute path of plain names (at most 259 characters) or an id that is
// empty, holds a NUL or is longer than 128 UTF-16 units; the thread's failures are errors too. A link that is
// missing or does not read is not in order (false).
std::expected<bool, IoError> inspect_shortcut(const ShellLinks& shell, const std::string& folder,
                                              const std::string& target, const std::string& id);

// Makes folder/Velquarin.lnk open `target` with `id`: nothing is written when it is in order already, else it is
// replaced (or made). The inputs are refused as by inspect_shortcut, before any file is touched.
std::expected<void, IoError> rewrite_shortcut(const ShellLinks& shell, const std::string& folder,
                                              const std::string& target, const std::string& id);

// Writes the link under its temporary name (its name followed by ".velquarin-tmp", in its folder), reads it back,
// and only when it reads back as written moves it over the link. The link is never touched before that; on any
// failure the temporary file is deleted.
std::expected<void, IoError> replace_shortcut(const ShellLinks& shell, const std::string& link,
                                              const std::string& target, const std::optional<std::string>& id);

// Frees a name for a temporary link: deletes a file or a link there, or removes an empty directory. The error of
// the removal when it fails; AlreadyExists when something is still there afterwards.
std::expected<void, IoError> clear_temp_name(const std::string& path);

struct OldShortcuts {
  std::vector<std::expected<std::string, IoError>> folders;  // in order: programs, desktop, pinned taskbar
  std::string dir_text;      // the old install directory as its record names it
  std::string dir_physical;  // its final path
  std::vector<std::string> roots;  // the directories an install directory may neither equal nor contain
  std::string target;  // this build's installed executable
  std::string id;      // this build's id
  // Asked right before each deletion: whether the old install is still gone as the migration was told (its record
  // names the same directory or none, and its executable is still absent). The record is the user's to change, so
  // it is asked again rather than trusted from the start.
  std::function<bool()> still_gone;
};

// Points the old build's shortcuts at this build (keeping their names) and deletes those whose target inside the
// old directory is gone. Never fails as a whole: each folder and each shortcut counts its own failure. When a
// directory equals, contains or is a root, or the target or the id is refused, nothing is done and every folder
// counts one failure.
desktop_core::app::electron_cleanup::ShortcutCounts migrate_old_shortcuts(const ShellLinks& shell,
                                                                          const OldShortcuts& old);

}  // namespace velquarin_desktop_lib::import_env
