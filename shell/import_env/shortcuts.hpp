#pragma once

// Shortcut maintenance for the clean-up of the older build: this build's Start-menu shortcut kept pointing at
// the installed executable with the application id, and the sweep that retargets the old build's shortcuts and
// deletes the ones that lead into its removed install directory. The shortcut reader and writer are handed in.
// Nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/util/io.hpp"
#include "shell/platform/linux/shortcuts.hpp"

namespace velquarin_desktop_lib::import_env {

using desktop_core::util::io::IoError;
using platform::linux_ports::ShortcutIo;

inline constexpr std::string_view kShortcutName = "Velquarin.lnk";
inline constexpr std::string_view kOldExeName = "Velquarin.exe";
inline constexpr std::string_view kTempSuffix = ".velquarin-tmp";
inline constexpr std::size_t kMaxAppIdChars = 128;
inline constexpr std::size_t kMaxFolderEntries = 4096;

// Whether two paths name the same file: the same path, or both canonicalise to the same path.
bool same_file(std::string_view a, std::string_view b);

// Whether folder/Velquarin.lnk points at exe and carries app_id. A link that is missing or cannot be read is not
// current (false); a refused exe or id (InvalidInput) or a failed shortcut thread is an error.
std::expected<bool, IoError> inspect_shortcut(const ShortcutIo& io, const std::filesystem::path& folder,
                                              const std::string& exe, const std::string& app_id);

// Makes folder/Velquarin.lnk current; nothing is written when it already is.
std::expected<void, IoError> rewrite_shortcut(const ShortcutIo& io, const std::filesystem::path& folder,
                                              const std::string& exe, const std::string& app_id);

// Writes the link through its temporary name, reads it back and moves it over the link. The old link is never
// touched before the new one has been written and verified; on any failure the temporary file is removed.
std::expected<void, IoError> replace_shortcut(const ShortcutIo& io, const std::filesystem::path& link,
                                              const std::string& exe, const std::optional<std::string>& app_id);

// Frees a path for a temporary shortcut: removes a file or an empty directory there. Something that stays is
// AlreadyExists.
std::expected<void, IoError> clear_temp_name(const std::filesystem::path& path);

struct SweepInputs {
  std::vector<std::expected<std::filesystem::path, IoError>> folders;
  std::string dir_text;      // the old install directory as its record names it
  std::string dir_physical;  // its final path
  std::vector<std::string> protected_dirs;
  std::string exe;     // this build's installed executable
  std::string app_id;  // this build's application id
  // Asked right before each deletion: whether the old install is still gone as the sweep was told (its record
  // still names the same directory or none, and its executable is still absent). The record is user-writable,
  // so it is checked again rather than trusted from the start of the sweep.
  std::function<bool()> still_gone;
};

// Retargets the old build's shortcuts at this build and deletes those whose target inside the old directory is
// gone. Never fails as a whole: each problem adds one to failed. A directory that is a root or equals or lies
// above a protected directory is never swept ({0, 0, number of folders}).
desktop_core::app::electron_cleanup::ShortcutCounts sweep_old_shortcuts(const ShortcutIo& io,
                                                                        const SweepInputs& inputs);

}  // namespace velquarin_desktop_lib::import_env
