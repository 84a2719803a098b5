#pragma once

// The environment roots and the directories the start derives from them.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin_desktop_lib::paths {

// An environment value kept as a root: not empty, and absolute by this platform's rule, or a Windows drive path
// ("C:\...") or a path beginning with two backslashes. Anything else is dropped.
std::optional<std::filesystem::path> absolute_or_none(std::optional<std::string_view> value);

// The roots read once at the start. On this desktop APPDATA and LOCALAPPDATA are rarely set: the roaming root then
// is the XDG data folder ($XDG_DATA_HOME, else $HOME/.local/share) and the local root the XDG state folder
// ($XDG_STATE_HOME, else $HOME/.local/state). A relative XDG value counts as unset, as the XDG rules say.
struct EnvRoots {
  std::optional<std::filesystem::path> home;             // HOME
  std::optional<std::filesystem::path> data_root;        // APPDATA, else the XDG data folder
  std::optional<std::filesystem::path> local_data_root;  // LOCALAPPDATA, else the XDG state folder

  static EnvRoots from_env();
  // The same from a getter that answers a variable's value or none when it is unset.
  static EnvRoots from(const std::function<std::optional<std::string>(const char*)>& get);
};

// <data root>/<app id>.
std::filesystem::path data_dir(const std::filesystem::path& data_root, std::string_view app_id);
// <data root>/Velquarin: the older build's profile directory.
std::filesystem::path older_profile_dir(const std::filesystem::path& data_root);
// <older profile>/zelmo-migration.json.
std::filesystem::path older_migration_marker(const std::filesystem::path& older_profile_dir);

// The directories a normal start works in.
struct StartDirs {
  std::filesystem::path data_root;
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> logs_dir;  // none without a local data root: logs on standard error only
  std::filesystem::path older_profile_dir;
};
// None without a data root.
std::optional<StartDirs> start_dirs(const EnvRoots& roots, std::string_view app_id);

}  // namespace velquarin_desktop_lib::paths

namespace velquarin_desktop_lib {

// True unless reading the path's metadata (links not followed) fails because it does not exist; a path whose
// metadata cannot be read for another reason counts as present.
bool path_may_exist(const std::filesystem::path& path);

// A Windows path text without its verbatim prefix: "\\?\C:\x" becomes "C:\x"; the prefix stays before anything
// but a drive letter, ":" and "\" (a verbatim UNC path, for one).
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace velquarin_desktop_lib
