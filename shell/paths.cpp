/*
 * Turns environment variables into the start's directories, and holds two separate path helpers.
 * EnvRoots::from_env wraps getenv as the getter that EnvRoots::from reads through; start_dirs then
 * builds the directories from those roots. Missing values travel as empty optionals, and only a
 * missing data root leaves the start without directories.
 */
#include "shell/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "shell/logging/logging.hpp"

namespace velquarin_desktop_lib::paths {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The XDG folder named by `variable` when it holds an absolute path, else `fallback` under HOME.
std::optional<std::filesystem::path> xdg_dir(const std::optional<std::string>& value,
                                             const std::optional<std::filesystem::path>& home,
                                             std::string_view fallback) {
  if (value && value->starts_with('/')) return std::filesystem::path(*value);
  // HOME may have been kept as a Windows drive path, which is not absolute here; no fallback is
  // built on it.
  if (home && home->is_absolute()) return *home / std::string(fallback);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> absolute_or_none(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view v = *value;
  std::filesystem::path p{std::string(v)};
  if (p.is_absolute()) return p;
  // The size test comes first, so the indexing stays in range; "C:" and "C:x" are dropped.
  bool drive = v.size() >= 3 && is_ascii_letter(v[0]) && v[1] == ':' && v[2] == '\\';
  bool unc = v.starts_with("\\\\");
  if (drive || unc) return p;
  return std::nullopt;
}

EnvRoots EnvRoots::from(const std::function<std::optional<std::string>(const char*)>& get) {
  EnvRoots roots;
  // HOME comes first because both XDG fallbacks below build on roots.home.
  auto home = get("HOME");
  roots.home = absolute_or_none(home);
  if (!roots.home && home && home->starts_with('/')) roots.home = std::filesystem::path(*home);
  // The getter's temporary string lives until the end of this statement, and absolute_or_none
  // copies it into a path, so no view outlives it.
  roots.data_root = absolute_or_none(get("APPDATA"));
  if (!roots.data_root) roots.data_root = xdg_dir(get("XDG_DATA_HOME"), roots.home, ".local/share");
  roots.local_data_root = absolute_or_none(get("LOCALAPPDATA"));
  if (!roots.local_data_root) roots.local_data_root = xdg_dir(get("XDG_STATE_HOME"), roots.home, ".local/state");
  return roots;
}

EnvRoots EnvRoots::from_env() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(v);
  });
}

std::filesystem::path data_dir(const std::filesystem::path& data_root, std::string_view app_id) {
  return data_root / std::string(app_id);
}

std::filesystem::path older_profile_dir(const std::filesystem::path& data_root) { return data_root / "Velquarin"; }

std::filesystem::path older_migration_marker(const std::filesystem::path& older_profile_dir) {
  return older_profile_dir / "zelmo-migration.json";
}

std::optional<StartDirs> start_dirs(const EnvRoots& roots, std::string_view app_id) {
  if (!roots.data_root) return std::nullopt;
  StartDirs dirs;
  dirs.data_root = *roots.data_root;
  dirs.data_dir = data_dir(*roots.data_root, app_id);
  // May stay none without failing the start, unlike the data root above.
  dirs.logs_dir = logging::logs_dir(roots.local_data_root, app_id);
  dirs.older_profile_dir = older_profile_dir(*roots.data_root);
  return dirs;
}

}  // namespace velquarin_desktop_lib::paths

namespace velquarin_desktop_lib {

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.starts_with(kVerbatim)) {
    std::string_view rest = path.substr(kVerbatim.size());
    // For "\\?\UNC\srv\x" the rest is "UNC\srv\x": it starts with a letter, but its second
    // character is not ":", so the whole path is returned unchanged.
    bool letter = rest.size() >= 3 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    if (letter && rest[1] == ':' && rest[2] == '\\') {
      return std::string(rest);
    }
  }
  return std::string(path);
}

bool path_may_exist(const std::filesystem::path& path) {
  struct stat st{};
  // lstat looks at a link itself, so a dangling link counts as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOTDIR means a parent in the path is no directory, so nothing can exist there; a refusal such
  // as EACCES proves nothing and answers true.
  return errno != ENOENT && errno != ENOTDIR;
}

}  // namespace velquarin_desktop_lib
