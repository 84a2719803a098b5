#include "shell/import_env/shortcuts.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/updater/nsis/posix_rules.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

namespace text = platform::linux_ports::text;
namespace rules = desktop_core::updater::nsis::posix;
using desktop_core::util::io::ErrorKind;
using platform::linux_ports::AppIdState;
using platform::linux_ports::run_on_com_thread;
using platform::linux_ports::ShortcutRead;

std::optional<std::string> canonical(const std::string& path, int* error = nullptr) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    if (error) *error = errno;
    return std::nullopt;
  }
  return std::string(resolved.get());
}

bool exe_ok(const std::string& exe) { return text::valid_utf8(exe) && rules::normalize_path(exe).has_value(); }

bool app_id_ok(const std::string& app_id) {
  return !app_id.empty() && app_id.find('\0') == std::string::npos && text::valid_utf8(app_id) &&
         text::code_points(app_id).size() <= kMaxAppIdChars;
}

std::expected<void, IoError> validate(const std::string& exe, const std::string& app_id) {
  if (!exe_ok(exe)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the shortcut target is refused"));
  if (!app_id_ok(app_id)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the application id is refused"));
  return {};
}

std::filesystem::path temp_of(const std::filesystem::path& link) {
  return link.parent_path() / (link.filename().string() + std::string(kTempSuffix));
}

// The target's physical form: the nearest existing ancestor canonicalised, the rest joined back on.
std::optional<std::string> resolved_form(const std::string& target) {
  auto parts = rules::path_components(target);
  if (!parts) return std::nullopt;
  std::vector<std::string> rest;
  while (true) {
    std::string here;
    for (const auto& part : *parts) here += "/" + part;
    if (here.empty()) here = "/";
    int error = 0;
    if (auto found = canonical(here, &error)) {
      std::string out = *found;
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = paths::join(out, *it);
      return out;
    }
    if (error != ENOENT || parts->empty()) return std::nullopt;
    rest.push_back(parts->back());
    parts->pop_back();
  }
}

}  // namespace

bool same_file(std::string_view a, std::string_view b) {
  if (rules::paths_equal(a, b)) return true;
  if (!rules::normalize_path(a) || !rules::normalize_path(b)) return false;
  const auto x = canonical(std::string(a));
  const auto y = canonical(std::string(b));
  return x && y && rules::paths_equal(*x, *y);
}

std::expected<bool, IoError> inspect_shortcut(const ShortcutIo& io, const std::filesystem::path& folder,
                                              const std::string& exe, const std::string& app_id) {
  if (auto valid = validate(exe, app_id); !valid) return std::unexpected(valid.error());
  const auto link = folder / std::string(kShortcutName);
  auto read = run_on_com_thread<std::expected<ShortcutRead, IoError>>([&] { return io.read_shortcut(link); });
  if (!read) return std::unexpected(read.error());
  // A missing or unreadable link is simply not current: the rewrite then writes it.
  if (!*read) return false;
  const ShortcutRead& found = **read;
  return same_file(found.target, exe) && found.app_id.kind == AppIdState::Kind::text && found.app_id.text == app_id;
}

std::expected<void, IoError> clear_temp_name(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last_os_error());
  }
  if (::unlink(path.c_str()) != 0 && ::rmdir(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return {};
  return std::unexpected(IoError(ErrorKind::AlreadyExists, "the temporary shortcut name could not be cleared"));
}

std::expected<void, IoError> replace_shortcut(const ShortcutIo& io, const std::filesystem::path& link,
                                              const std::string& exe, const std::optional<std::string>& app_id) {
  const auto temp = temp_of(link);
  if (auto cleared = clear_temp_name(temp); !cleared) return cleared;
  const auto work_dir = paths::parent(exe);
  if (!work_dir || !text::valid_utf8(*work_dir)) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "the shortcut target has no usable parent"));
  }
  auto written = run_on_com_thread<std::expected<void, IoError>>([&]() -> std::expected<void, IoError> {
    if (auto done = io.write_shortcut(temp, exe, *work_dir, app_id); !done) return done;
    auto back = io.read_shortcut(temp);
    if (!back) return std::unexpected(back.error());
    const AppIdState expected_id =
        app_id ? AppIdState{AppIdState::Kind::text, *app_id} : AppIdState{AppIdState::Kind::none, {}};
    if (!same_file(back->target, exe) || !(back->app_id == expected_id)) {
      return std::unexpected(IoError(ErrorKind::InvalidData, "the shortcut does not read back as written"));
    }
    return {};
  });
  std::optional<IoError> failure;
  if (!written) {
    failure = written.error();
  } else if (!*written) {
    failure = written->error();
  } else if (std::rename(temp.c_str(), link.c_str()) != 0) {
    failure = IoError::last_os_error();
  }
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(*failure);
  }
  return {};
}

std::expected<void, IoError> rewrite_shortcut(const ShortcutIo& io, const std::filesystem::path& folder,
                                              const std::string& exe, const std::string& app_id) {
  if (auto valid = validate(exe, app_id); !valid) return valid;
  const auto link = folder / std::string(kShortcutName);
  (void)clear_temp_name(temp_of(link));  // an early tidy-up; the replacement clears the name again and fails then
  const auto current = inspect_shortcut(io, folder, exe, app_id);
  if (!current) return std::unexpected(current.error());
  if (*current) return {};
  return replace_shortcut(io, link, exe, app_id);
}

desktop_core::app::electron_cleanup::ShortcutCounts sweep_old_shortcuts(const ShortcutIo& io,
                                                                        const SweepInputs& in) {
  desktop_core::app::electron_cleanup::ShortcutCounts counts;
  if (rules::path_overlaps_any(in.dir_text, in.protected_dirs) ||
      rules::path_overlaps_any(in.dir_physical, in.protected_dirs) || !exe_ok(in.exe) || !app_id_ok(in.app_id)) {
    counts.failed = static_cast<std::uint32_t>(in.folders.size());
    return counts;
  }
  const std::string old_text = paths::join(in.dir_text, kOldExeName);
  const std::string old_physical = paths::join(in.dir_physical, kOldExeName);
  for (const auto& folder : in.folders) {
    if (!folder) {
      ++counts.failed;
      continue;
    }
    std::vector<std::filesystem::path> links;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder->c_str()));
    if (!dir) {
      if (errno != ENOENT) ++counts.failed;
      continue;
    }
    std::size_t examined = 0;
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) ++counts.failed;
        break;
      }
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++examined > kMaxFolderEntries) {
        ++counts.failed;
        break;
      }
      struct stat info {};
      if (::lstat((*folder / name).c_str(), &info) != 0) {
        ++counts.failed;
        continue;
      }
      if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
      if (text::valid_utf8(name) && name.size() >= 5 && paths::ascii_iequal(name.substr(name.size() - 4), ".lnk")) {
        links.push_back(*folder / name);
      }
    }
    for (const auto& link : links) {
      auto read = run_on_com_thread<std::expected<ShortcutRead, IoError>>([&] { return io.read_shortcut(link); });
      if (!read || !*read) {
        ++counts.failed;
        continue;
      }
      const std::string target = (*read)->target;
      if (same_file(target, in.exe)) continue;
      const bool text_usable = rules::normalize_path(target).has_value();
      const auto physical = resolved_form(target);
      const bool is_old_exe = (text_usable && rules::paths_equal(target, old_text)) ||
                              (physical && rules::paths_equal(*physical, old_physical));
      if (is_old_exe) {
        if (replace_shortcut(io, link, in.exe, in.app_id)) {
          ++counts.rewritten;
        } else {
          ++counts.failed;
        }
        continue;
      }
      const bool inside = (text_usable && rules::path_is_ancestor(in.dir_text, target)) ||
                          (physical && rules::path_is_ancestor(in.dir_physical, *physical));
      if (!inside) continue;
      struct stat info {};
      if (::lstat(target.c_str(), &info) == 0) continue;
      if (errno != ENOENT) {
        ++counts.failed;
        continue;
      }
      if (!in.still_gone || !in.still_gone() || ::unlink(link.c_str()) != 0) {
        ++counts.failed;
        continue;
      }
      ++counts.removed;
    }
  }
  return counts;
}

}  // namespace velquarin_desktop_lib::import_env
