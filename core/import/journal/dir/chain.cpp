/*
 * Walks, reads and deletes directories through descriptors: each level is looked up relative to
 * its open parent, so renaming or swapping a level already passed cannot redirect the rest of the
 * walk. Looks never follow a link, and each open that follows a look refuses one again, because
 * the entry may change in between. Chains are opened from a base downwards and may create missing
 * levels; removal goes the other way, emptying a directory before it is unlinked. The base of a
 * chain, and the parent of a path to be emptied or removed, may themselves be reached through
 * links.
 */
#include "core/import/journal/dir/chain.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/store/atomic_file.hpp"

namespace desktop_core::import::journal::dir {

namespace {

namespace fs = std::filesystem;
using util::io::ErrorKind;

DirStatus errno_status(int code) { return DirStatus::io(util::io::kind_from_errno(code)); }

// The descriptor of a level that fstatat showed as a directory; a level swapped for a link or a file since then
// fails O_DIRECTORY | O_NOFOLLOW, or is seen for what it is by the fstat after the open.
std::expected<OwnedFd, DirStatus> open_level(int parent, const char* name) {
  // O_PATH gives a descriptor that serves as a starting point for further lookups but cannot list
  // entries; open_stream is for that. O_DIRECTORY matters for links too: with O_PATH and
  // O_NOFOLLOW alone, the link itself would be opened.
  const int fd = ::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(DirStatus::not_real());
    return std::unexpected(errno_status(errno));
  }
  OwnedFd level(fd);
  struct stat info {};
  if (::fstat(level.get(), &info) != 0) return std::unexpected(errno_status(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(DirStatus::not_real());
  return level;
}

// A missing entry comes back as io(NotFound), which callers compare against to create the level or
// to treat it as already gone; a link or a file is not_real.
DirStatus level_status(int parent, const char* name) {
  struct stat info {};
  if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno_status(errno);
  return S_ISDIR(info.st_mode) ? DirStatus::real() : DirStatus::not_real();
}

// Checked for the whole chain up front, so a bad last component fails before any level is created.
bool all_plain(Components components) {
  for (const std::string_view component : components) {
    if (!is_plain_component(component)) return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Every name in the directory but "." and "..", in listing order; the stream stays open for the removals.
std::expected<std::vector<std::string>, ErrorKind> list_names(DIR* stream) {
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart,
    // so it is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(util::io::kind_from_errno(errno));
      return names;
    }
    const std::string_view name = entry->d_name;
    // The entry belongs to the stream and may be overwritten by the next readdir, so the name is
    // copied.
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

std::expected<DirStream, ErrorKind> open_stream(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::io::kind_from_errno(errno));
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    // close may overwrite errno, so the code is kept first. The descriptor is still ours here, as
    // fdopendir takes it over only on success.
    const int code = errno;
    ::close(fd);
    return std::unexpected(util::io::kind_from_errno(code));
  }
  return DirStream(stream);
}

std::expected<void, ErrorKind> remove_at(int parent, const std::string& name);

// All names are collected before the first removal, since changing a directory while reading it
// leaves open what readdir still returns. The first failure stops the loop, and entries removed by
// then stay removed.
std::expected<void, ErrorKind> remove_all_in(DIR* stream) {
  auto names = list_names(stream);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (auto removed = remove_at(::dirfd(stream), name); !removed) return removed;
  }
  return {};
}

// An entry that is already gone counts as removed, so a removal cut short can be repeated.
std::expected<void, ErrorKind> unlink_at(int parent, const std::string& name, int flags) {
  if (::unlinkat(parent, name.c_str(), flags) == 0 || errno == ENOENT) return {};
  return std::unexpected(util::io::kind_from_errno(errno));
}

// Recurses with remove_all_in. For a directory a holding a file b and a link c, a is opened, b and
// c are unlinked relative to it, and then a itself is removed. Each nested directory keeps a
// stream open until it is emptied.
std::expected<void, ErrorKind> remove_at(int parent, const std::string& name) {
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(util::io::kind_from_errno(errno));
  }
  // A link (and any file) is unlinked by its own name: what it points at is never reached.
  if (!S_ISDIR(info.st_mode)) return unlink_at(parent, name, 0);
  auto stream = open_stream(parent, name.c_str());
  if (!stream) {
    if (stream.error() == ErrorKind::NotFound) return {};
    // Swapped for a link or a file since the look: removed as what it is now.
    if (stream.error() == ErrorKind::FilesystemLoop || stream.error() == ErrorKind::NotADirectory) {
      return unlink_at(parent, name, 0);
    }
    return std::unexpected(stream.error());
  }
  if (auto emptied = remove_all_in(stream->get()); !emptied) return emptied;
  stream.value().reset();
  // The name is resolved once more here: AT_REMOVEDIR fails if the directory gained an entry
  // meanwhile or is no longer a directory.
  return unlink_at(parent, name, AT_REMOVEDIR);
}

// The parent's descriptor and the final name of a path.
struct Split {
  OwnedFd parent;
  std::string name;
};

// For /d/stage/g1 this opens /d/stage and keeps "g1"; a bare "g1" is taken relative to the working
// directory. Only the final name is left for the callers' link checks.
std::expected<Split, ErrorKind> split(const fs::path& path) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::io::kind_from_errno(errno));
  return Split{OwnedFd(fd), path.filename().string()};
}

}  // namespace

std::string_view DirStatus::name() const {
  switch (kind_) {
    case Kind::real: return "real";
    case Kind::not_real: return "not_real";
    case Kind::io: return util::io::kind_name(io_kind_);
  }
  return "not_real";
}

DirStatus real_dir_status_at(const OwnedFd& parent, std::string_view name) {
  return level_status(parent.get(), std::string(name).c_str());
}

// The look tells a missing level from one that is not real; open_level then checks the descriptor
// it really got.
std::expected<OwnedFd, DirStatus> open_real_dir_at(const OwnedFd& parent, std::string_view name) {
  const std::string text(name);
  const DirStatus status = level_status(parent.get(), text.c_str());
  if (!status.is_real()) return std::unexpected(status);
  return open_level(parent.get(), text.c_str());
}

std::expected<std::vector<std::string>, ErrorKind> list_dir(const OwnedFd& dir) {
  // Opening "." anew gives a readable descriptor even when dir was opened with O_PATH, and a
  // listing position of its own that starts at the beginning.
  auto stream = open_stream(dir.get(), ".");
  if (!stream) return std::unexpected(stream.error());
  return list_names(stream->get());
}

// An empty optional means the file is not there; a link, a directory or another special file is
// InvalidData.
std::expected<std::optional<util::secret::SecretBytes>, ErrorKind> read_file_at(const OwnedFd& dir,
                                                                                std::string_view name,
                                                                                std::size_t cap) {
  const std::string text(name);
  struct stat info {};
  if (::fstatat(dir.get(), text.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<util::secret::SecretBytes>();
    return std::unexpected(util::io::kind_from_errno(errno));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(ErrorKind::InvalidData);
  // O_NONBLOCK keeps the open from waiting if a FIFO took the file's place after the look, and
  // O_NOCTTY keeps a terminal from becoming the controlling one. The fstat below then rejects
  // both.
  const int fd = ::openat(dir.get(), text.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<util::secret::SecretBytes>();
    if (errno == ELOOP) return std::unexpected(ErrorKind::InvalidData);
    return std::unexpected(util::io::kind_from_errno(errno));
  }
  const OwnedFd file(fd);
  if (::fstat(file.get(), &info) != 0) return std::unexpected(util::io::kind_from_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(ErrorKind::InvalidData);
  // The size comes from the opened file, not from the earlier look by name, which may have seen
  // another file.
  auto bytes = store::atomic_file::read_exact_bounded(file.get(), static_cast<std::uint64_t>(info.st_size), cap);
  if (!bytes) return std::unexpected(bytes.error().kind());
  return std::optional<util::secret::SecretBytes>(std::move(*bytes));
}

bool is_plain_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The length 4 is given so that the NUL counts as a forbidden character: a name holding one
  // would be cut short at c_str(). "g1" passes, while "a/b" would name two levels and is refused.
  return text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

DirStatus real_dir_status(const fs::path& path) { return level_status(AT_FDCWD, path.c_str()); }

// With base /d and components gen and g1, /d is opened, then gen relative to it, then g1 relative
// to gen; the result holds the path /d/gen/g1 and the descriptor of g1. Without components it is
// the base itself.
std::expected<OpenedChain, DirStatus> open_dir_chain(const fs::path& base, Components components, bool create) {
  if (!all_plain(components)) return std::unexpected(DirStatus::not_real());
  if (create) {
    std::error_code error;
    fs::create_directories(base, error);
    if (error) return std::unexpected(errno_status(error.value()));
  }
  const int base_fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (base_fd < 0) return std::unexpected(errno_status(errno));
  OpenedChain chain{base, OwnedFd(base_fd)};
  for (const std::string_view component : components) {
    const std::string name(component);
    chain.path /= name;
    DirStatus status = level_status(chain.dir.get(), name.c_str());
    // Only a missing level is created; a link or file in its place is left alone and ends the walk
    // as not_real.
    if (create && status == DirStatus::io(ErrorKind::NotFound)) {
      // Another process may create the same level at the same moment: its directory is as good as ours.
      if (::mkdirat(chain.dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(errno_status(errno));
      }
      // Looked up again because EEXIST also comes from a file or a link that appeared meanwhile.
      status = level_status(chain.dir.get(), name.c_str());
    }
    if (!status.is_real()) return std::unexpected(status);
    auto level = open_level(chain.dir.get(), name.c_str());
    if (!level) return std::unexpected(level.error());
    chain.dir = std::move(*level);
  }
  return chain;
}

// The descriptors are gone on return, so the path was real at the time of the check only; use of
// it resolves each level anew.
std::expected<fs::path, DirStatus> checked_dir_path(const fs::path& base, Components components) {
  auto chain = open_dir_chain(base, components, false);
  if (!chain) return std::unexpected(chain.error());
  return std::move(chain->path);
}

std::expected<fs::path, DirStatus> checked_dir_path(const fs::path& base,
                                                    std::initializer_list<std::string_view> components) {
  return checked_dir_path(base, Components(components.begin(), components.size()));
}

// Levels made before a failure are left in place, and a repeat of the call walks through them.
std::expected<fs::path, DirStatus> create_dir_chain(const fs::path& base, Components components) {
  auto chain = open_dir_chain(base, components, true);
  if (!chain) return std::unexpected(chain.error());
  return std::move(chain->path);
}

std::expected<fs::path, DirStatus> create_dir_chain(const fs::path& base,
                                                    std::initializer_list<std::string_view> components) {
  return create_dir_chain(base, Components(components.begin(), components.size()));
}

// Keeps the directory itself and removes what is in it. A missing directory is a success and is
// not created, while a link or file at the path is refused as not_real.
std::expected<void, DirStatus> empty_real_dir(const fs::path& path) {
  auto parts = split(path);
  if (!parts) {
    if (parts.error() == ErrorKind::NotFound) return {};
    return std::unexpected(DirStatus::io(parts.error()));
  }
  const DirStatus status = level_status(parts->parent.get(), parts->name.c_str());
  if (status == DirStatus::io(ErrorKind::NotFound)) return {};
  if (!status.is_real()) return std::unexpected(status);
  auto stream = open_stream(parts->parent.get(), parts->name.c_str());
  if (!stream) {
    if (stream.error() == ErrorKind::NotFound) return {};
    if (stream.error() == ErrorKind::FilesystemLoop || stream.error() == ErrorKind::NotADirectory) {
      return std::unexpected(DirStatus::not_real());
    }
    return std::unexpected(DirStatus::io(stream.error()));
  }
  if (auto emptied = remove_all_in(stream->get()); !emptied) return std::unexpected(DirStatus::io(emptied.error()));
  return {};
}

// Unlike empty_real_dir this takes whatever is at the path, so a link or file there is unlinked. A
// missing path, or a missing parent, is a success.
std::expected<void, ErrorKind> remove_entirely(const fs::path& path) {
  auto parts = split(path);
  if (!parts) {
    if (parts.error() == ErrorKind::NotFound) return {};
    return std::unexpected(parts.error());
  }
  return remove_at(parts->parent.get(), parts->name);
}

// Errs towards taken: a dangling link counts, and so does a lookup that fails for another reason
// than ENOENT, such as denied access. A missing migration directory gives ENOENT and so a free
// name.
bool stage_name_taken(const fs::path& data_root, const MigrationId& migration, const GenerationId& generation) {
  const fs::path path = data_root / kMigrationDir / migration.text() / kStageDir / generation.text();
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

}  // namespace desktop_core::import::journal::dir
