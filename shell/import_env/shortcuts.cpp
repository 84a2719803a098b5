/*
 * Keeps this build's Start-menu link in order and turns the links of an older install towards this
 * build. Target and id are checked first, then the present link is read through the shell
 * interface, and a link that must change goes through replace_shortcut, which writes a temporary
 * file, reads it back and renames it into place. The migration lists each folder, compares every
 * link's target with the old install both as text and as the file system resolves it, and then
 * rewrites the link, deletes it or leaves it alone.
 */
#include "shell/import_env/shortcuts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "core/util/utf16.hpp"
#include "shell/import_env/checks.hpp"
#include "shell/import_env/com_thread.hpp"
#include "shell/import_env/paths.hpp"
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::import_env {

namespace {

namespace text = platform::linux_ports::text;
namespace rules = desktop_core::updater::nsis::posix;
using desktop_core::app::electron_cleanup::ShortcutCounts;
using desktop_core::util::UniqueFd;
using desktop_core::util::io::ErrorKind;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The POSIX calls below take c_str() and stop at the first NUL, so a text such as "/a", NUL, "b"
// would act on "/a" instead; paths are tested with this before they reach the file system.
bool holds_nul(std::string_view value) { return value.find('\0') != std::string_view::npos; }

IoError invalid_input(std::string message) { return IoError(ErrorKind::InvalidInput, std::move(message)); }

// The target as it is compared and written: an absolute path of plain names that normalises.
std::expected<std::string, IoError> checked_target(const std::string& target) {
  if (!text::valid_utf8(target)) return std::unexpected(invalid_input("the shortcut target is not UTF-8"));
  auto local = posix::strip_verbatim_prefix(target);
  // Normalising serves only as a test here: the text returned has its prefix dropped but is
  // otherwise as given.
  if (!local || !rules::normalize_path(*local)) {
    return std::unexpected(invalid_input("the shortcut target is no absolute path of plain names"));
  }
  return std::move(*local);
}

std::expected<void, IoError> checked_id(const std::string& id) {
  // The UTF-8 test comes before the count. The limit is in UTF-16 units, where a character above
  // U+FFFF takes two, so 64 such characters make 128 and still pass, while 65 are refused.
  if (id.empty() || holds_nul(id) || !text::valid_utf8(id) ||
      desktop_core::util::utf16::unit_count(id) > kMaxAppIdUnits) {
    return std::unexpected(invalid_input("the application id is refused"));
  }
  return {};
}

// The suffix is appended to the whole name, so "Velquarin.lnk" gives
// "Velquarin.lnk.velquarin-tmp". This keeps the temporary file in the link's own folder, and since
// the name no longer ends in ".lnk", list_shortcuts does not pick up a leftover.
std::string temp_name_of(const std::string& link) { return link + std::string(kTempSuffix); }

// The final path of a file, links and ".." resolved by the file system.
std::expected<std::string, IoError> canonical_form(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(invalid_input("the path holds a NUL"));
  // O_PATH gives a descriptor that only names the file, so no read permission on the file itself
  // is needed. Without O_NOFOLLOW a symbolic link at the end is followed too.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  return final_path(fd.get());
}

// Not found as Windows means it: no such file, or a missing directory on the way to it.
bool not_found(const IoError& error) { return error.os_code() == ENOENT || error.os_code() == ENOTDIR; }

// The target's physical form: the target itself or the nearest ancestor that the file system resolves, in its
// final form, with the rest of the target joined on. The file system resolves "..", so a target that holds one
// has a physical form too, though its text is never compared.
std::optional<std::string> physical_form(const std::string& target) {
  // Works from the full path upwards. If "/a" is a link to "/x" and "b" is missing, "/a/b/c" and
  // "/a/b" are not found, "/a" resolves to "/x", and the result is "/x/b/c".
  if (!target.starts_with('/') || holds_nul(target) || !text::valid_utf8(target)) return std::nullopt;
  std::vector<std::string> parts;
  for (std::size_t at = 1; at <= target.size();) {
    const auto end = std::min(target.find('/', at), target.size());
    std::string part = target.substr(at, end - at);
    // Empty and "." parts fall away, so "/a//./b" becomes "a" and "b", but ".." is kept for the
    // file system to resolve, because its meaning depends on links before it.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    at = end + 1;
  }
  std::vector<std::string> rest;
  while (true) {
    std::string here;
    for (const auto& part : parts) here += "/" + part;
    auto found = canonical_form(here.empty() ? std::string("/") : here);
    if (found) {
      std::string out = std::move(*found);
      // The missing parts were pushed from the end of the path, so they are joined in reverse to
      // restore their order.
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out = paths::join(out, *it);
      return out;
    }
    // Only a missing path allows a shorter try. After another failure, such as a denied directory,
    // the remaining names might hide a link, so no form is given.
    if (!not_found(found.error()) || parts.empty()) return std::nullopt;
    rest.push_back(std::move(parts.back()));
    parts.pop_back();
  }
}

bool has_dot_dot(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto end = std::min(path.find('/', at), path.size());
    // Whole components are compared: "/a/../b" matches, while "/a/..b" does not.
    if (path.substr(at, end - at) == "..") return true;
    at = end + 1;
  }
  return false;
}

bool lnk_name(std::string_view name) {
  // A name must have something before the extension, so ".lnk" alone is not a shortcut.
  return text::valid_utf8(name) && name.size() > 4 && paths::ascii_iequal(name.substr(name.size() - 4), ".lnk");
}

// The names of the shortcut files of a folder, in listing order, counting the folder's failures.
std::vector<std::string> list_shortcuts(const std::string& folder, ShortcutCounts& counts) {
  // The full list is built before the caller changes anything, so its own renames and deletions
  // cannot disturb the reading of the directory.
  std::vector<std::string> names;
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    // A folder that does not exist simply has no shortcuts; any other failure to open it counts.
    if (errno != ENOENT) ++counts.failed;
    return names;
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    ++counts.failed;
    return names;
  }
  // After a successful fdopendir the stream owns the descriptor and closedir closes it, so it must
  // be released here or it would be closed twice. Before that point the UniqueFd still closes it.
  fd.release();
  std::size_t looked_at = 0;
  while (true) {
    // readdir answers null both at the end and on an error, and leaves errno unchanged at the end,
    // so errno is cleared before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) ++counts.failed;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entries of every kind count towards the limit. The 4097th ends the listing with one failure,
    // and the names found so far are still returned.
    if (++looked_at > kMaxFolderEntries) {
      ++counts.failed;
      break;
    }
    unsigned char type = entry->d_type;
    // Some file systems do not report a type, so the entry itself is examined without following
    // links.
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        ++counts.failed;
        continue;
      }
      type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : DT_REG;
    }
    // Symbolic links are skipped even when they lead to a regular file, so the migration never
    // replaces or deletes one.
    if (type == DT_DIR || type == DT_LNK) continue;
    if (lnk_name(name)) names.emplace_back(name);
  }
  return names;
}

enum class Presence : std::uint8_t { present, absent, unknown };

// A dangling symbolic link counts as present, because the entry itself exists. Only a definite
// "not there" is absent; a denied lookup is unknown, which keeps the migration from deleting on a
// guess.
Presence look_without_following(const std::string& path) {
  struct stat info {};
  if (holds_nul(path)) return Presence::unknown;
  if (::lstat(path.c_str(), &info) == 0) return Presence::present;
  return errno == ENOENT || errno == ENOTDIR ? Presence::absent : Presence::unknown;
}

}  // namespace

std::expected<std::string, IoError> shortcut_folder(const ShellLinks& shell, int kind) {
  auto found = run_on_com_thread<std::expected<std::string, IoError>>(shell, [&] { return shell.known_folder(kind); });
  // There are two layers of failure: the outer one is the thread's, the inner one the folder
  // lookup's.
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(std::move(found->error()));
  std::string folder = std::move(**found);
  if (!text::valid_utf8(folder)) return std::unexpected(IoError(ErrorKind::InvalidData, "the folder is not UTF-8"));
  if (kind == 2) folder = paths::join(folder, kPinnedTaskBar);
  return folder;
}

std::vector<std::expected<std::string, IoError>> shortcut_folders(const ShellLinks& shell) {
  std::vector<std::expected<std::string, IoError>> folders;
  // A failed lookup keeps its place as an error, so the index in the result still equals the kind.
  for (int kind = 0; kind < 3; ++kind) folders.push_back(shortcut_folder(shell, kind));
  return folders;
}

std::expected<ShortcutRead, IoError> read_shortcut(const ShellLinks& shell, const std::string& path) {
  if (!text::valid_utf8(path) || holds_nul(path)) return std::unexpected(invalid_input("the link path is not text"));
  return shell.load_link(path);
}

std::expected<void, IoError> write_shortcut(const ShellLinks& shell, const std::string& path, const std::string& target,
                                            const std::string& work_dir, const std::optional<std::string>& id) {
  if (!text::valid_utf8(path) || holds_nul(path) || holds_nul(target) || holds_nul(work_dir) ||
      (id && holds_nul(*id))) {
    return std::unexpected(invalid_input("a link's text is refused"));
  }
  return shell.save_link(path, target, work_dir, id);
}

bool same_file(std::string_view a, std::string_view b) {
  // Equal paths need no file system, so this also holds for files that do not exist. Otherwise
  // both must resolve, and one missing file makes the answer false.
  if (rules::paths_equal(a, b)) return true;
  if (!rules::normalize_path(a) || !rules::normalize_path(b)) return false;
  const auto x = canonical_form(std::string(a));
  const auto y = canonical_form(std::string(b));
  return x && y && rules::paths_equal(*x, *y);
}

std::expected<bool, IoError> inspect_shortcut(const ShellLinks& shell, const std::string& folder,
                                              const std::string& target, const std::string& id) {
  const auto checked = checked_target(target);
  if (!checked) return std::unexpected(checked.error());
  if (auto valid = checked_id(id); !valid) return std::unexpected(valid.error());
  const std::string link = paths::join(folder, kShortcutName);
  auto read = run_on_com_thread<std::expected<ShortcutRead, IoError>>(shell, [&] { return read_shortcut(shell, link); });
  if (!read) return std::unexpected(std::move(read.error()));
  // A link that is missing or does not read is simply not in order: the rewrite then writes it.
  if (!*read) return false;
  const ShortcutRead& found = **read;
  // The id comparison covers the kind as well as the text, so an absent or unusable id is never in
  // order.
  return same_file(found.target, *checked) && found.id == AppIdState::of_text(id);
}

std::expected<void, IoError> rewrite_shortcut(const ShellLinks& shell, const std::string& folder,
                                              const std::string& target, const std::string& id) {
  // Both inputs are checked before the tidy-up below, so a refused call deletes nothing.
  const auto checked = checked_target(target);
  if (!checked) return std::unexpected(checked.error());
  if (auto valid = checked_id(id); !valid) return valid;
  const std::string link = paths::join(folder, kShortcutName);
  // An early tidy-up of an earlier crash's leftover; the replacement clears the name again and fails then.
  (void)clear_temp_name(temp_name_of(link));
  const auto in_order = inspect_shortcut(shell, folder, *checked, id);
  if (!in_order) return std::unexpected(in_order.error());
  if (*in_order) return {};
  return replace_shortcut(shell, link, *checked, id);
}

std::expected<void, IoError> clear_temp_name(const std::string& path) {
  if (holds_nul(path)) return std::unexpected(invalid_input("the path holds a NUL"));
  struct stat info {};
  // lstat looks at the name itself, so a symbolic link there is removed and its target left
  // untouched.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last_os_error());
  }
  // unlink does not remove a directory, so rmdir is tried next; it takes only an empty one, and a
  // directory with contents makes the call fail.
  if (::unlink(path.c_str()) != 0 && ::rmdir(path.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return {};
  return std::unexpected(IoError(ErrorKind::AlreadyExists, "the temporary shortcut name could not be cleared"));
}

std::expected<void, IoError> replace_shortcut(const ShellLinks& shell, const std::string& link,
                                              const std::string& target, const std::optional<std::string>& id) {
  const std::string temp = temp_name_of(link);
  if (auto cleared = clear_temp_name(temp); !cleared) return cleared;
  // The link starts its program in the target's own directory: "/opt/app/run.exe" gives
  // "/opt/app".
  const auto work_dir = paths::parent(target);
  if (!work_dir || !text::valid_utf8(*work_dir)) return std::unexpected(invalid_input("the target has no parent"));
  const AppIdState expected_id = id ? AppIdState::of_text(*id) : AppIdState::absent();
  // Writing and reading back share one thread run. The lambda borrows this function's locals,
  // which stay valid because the caller waits for it.
  auto written = run_on_com_thread<std::expected<void, IoError>>(shell, [&]() -> std::expected<void, IoError> {
    if (auto saved = write_shortcut(shell, temp, target, *work_dir, id); !saved) return saved;
    auto back = read_shortcut(shell, temp);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!same_file(back->target, target) || back->id != expected_id) {
      return std::unexpected(IoError(ErrorKind::InvalidData, "the shortcut does not read back as written"));
    }
    return {};
  });
  std::optional<IoError> failure;
  if (!written) {
    failure = std::move(written.error());
  } else if (!*written) {
    failure = std::move(written->error());
  } else if (std::rename(temp.c_str(), link.c_str()) != 0) {
    failure = IoError::last_os_error();
  }
  // The failure was stored before this unlink, so a failing deletion cannot overwrite the error
  // that is returned.
  if (failure) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(*failure));
  }
  return {};
}

ShortcutCounts migrate_old_shortcuts(const ShellLinks& shell, const OldShortcuts& old) {
  ShortcutCounts counts;
  const auto target = checked_target(old.target);
  // Both forms of the old directory are tested, since a harmless-looking text may resolve to a
  // root, and links below that directory can be deleted.
  if (rules::path_overlaps_any(old.dir_text, old.roots) || rules::path_overlaps_any(old.dir_physical, old.roots) ||
      !target || !checked_id(old.id)) {
    counts.failed = static_cast<std::uint32_t>(old.folders.size());
    return counts;
  }
  const std::string old_text = paths::join(old.dir_text, kOldExeName);
  const std::string old_physical = paths::join(old.dir_physical, kOldExeName);
  for (const auto& folder : old.folders) {
    if (!folder) {
      ++counts.failed;
      continue;
    }
    for (const auto& name : list_shortcuts(*folder, counts)) {
      const std::string link = paths::join(*folder, name);
      auto read = run_on_com_thread<std::expected<ShortcutRead, IoError>>(shell, [&] { return read_shortcut(shell, link); });
      if (!read || !*read) {
        ++counts.failed;
        continue;
      }
      const std::string found = (*read)->target;
      // This comes before the comparisons with the old install, so a link that already opens this
      // build is neither rewritten nor deleted, even if this build lies in the old directory. Its
      // id is not looked at.
      if (same_file(found, *target)) continue;
      // A text with ".." is judged by its physical form only: "/old/../other/a" begins with the
      // old directory's name but leads elsewhere.
      const std::optional<std::string> text_form = has_dot_dot(found) ? std::nullopt : std::optional(found);
      const auto physical = physical_form(found);
      if ((text_form && rules::paths_equal(*text_form, old_text)) ||
          (physical && rules::paths_equal(*physical, old_physical))) {
        if (replace_shortcut(shell, link, *target, old.id)) {
          ++counts.rewritten;
        } else {
          ++counts.failed;
        }
        continue;
      }
      // Neither form lies inside the old directory, so the link belongs to something else and is
      // left without being counted.
      if (!(text_form && rules::path_is_ancestor(old.dir_text, *text_form)) &&
          !(physical && rules::path_is_ancestor(old.dir_physical, *physical))) {
        continue;
      }
      switch (look_without_following(found)) {
        case Presence::present:
          break;
        case Presence::unknown:
          ++counts.failed;
          break;
        case Presence::absent:
          // The order matters: the link is unlinked only after still_gone has just answered true,
          // and without that function nothing is deleted. Each of the three outcomes that stop the
          // removal counts as one failure.
          if (!old.still_gone || !old.still_gone() || ::unlink(link.c_str()) != 0) {
            ++counts.failed;
          } else {
            ++counts.removed;
          }
          break;
      }
    }
  }
  return counts;
}

}  // namespace velquarin_desktop_lib::import_env
