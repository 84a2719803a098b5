/*
 * Implements the updater's file operations with POSIX calls, reporting failures as values instead
 * of throwing them on purpose. Descriptors live in FdHandle objects, so early returns close them,
 * and methods given a handle get its descriptor back through one checked cast. Files are mostly
 * opened first and examined through the descriptor, so the check and the later use concern the
 * same file. Copying and parent pinning go further and compare device and inode again at the path.
 * The port itself holds just the registry and the copy cap, so state between calls lives in the
 * handles the caller keeps.
 */
#include "shell/platform/linux/fs_port.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/updater/held_file_error.hpp"
#include "shell/platform/linux/text.hpp"
#include "shell/platform/linux/version_standin.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

namespace up = desktop_core::updater;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// Call this straight after the failing system call, since a later call may overwrite errno.
IoError os_error() { return IoError::last_os_error(); }

up::FileIdentity identity_of(const struct stat& info) {
  return up::FileIdentity{static_cast<std::uint32_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

IoError identity_error() {
  return IoError::with_payload(ErrorKind::Other, up::held_file::HeldFileError::not_written_one);
}

// Gives -1 for a handle of another type, which makes the system call that uses it fail instead of
// touching an unrelated descriptor.
int fd_of(const up::FileHandle& handle) {
  const auto* held = dynamic_cast<const FdHandle*>(&handle);
  return held ? held->fd() : -1;
}

// System calls take C strings and would stop at an embedded NUL, acting on a shorter path than the
// one given.
bool has_nul(const std::filesystem::path& path) { return path.native().find('\0') != std::string::npos; }

bool plain_value(std::string_view value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    // The cast matters where char is signed: byte 0xC3 of a UTF-8 letter would be negative, fall
    // below 0x20 and be refused.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// The trailer at the end of the file: its strings, none when the file has no trailer, an error for a file that
// cannot be read or a trailer that breaks its form.
std::expected<std::optional<up::VersionStrings>, IoError> read_version_trailer(const std::filesystem::path& path) {
  FdHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(os_error());
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "not a plain file"));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Only the end of the file is read, at most kVersionTrailerCap bytes, so a trailer must fit in
  // that window together with its marker line.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, kVersionTrailerCap));
  std::string tail(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    // Reads may come back short, so the offset moves with got: for a 1000-byte file with want 100
    // and got 40, the next read starts at 940.
    const ssize_t n = ::pread(file.fd(), tail.data() + got, want - got, static_cast<off_t>(size - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error());
    if (n == 0) return std::unexpected(IoError(ErrorKind::UnexpectedEof, "the file shrank while it was read"));
    got += static_cast<std::size_t>(n);
  }
  const std::string marker = "\n" + std::string(kVersionTrailerMarker) + "\n";
  // The last marker wins, so the same text earlier in the file's content does no harm. The marker
  // needs a newline on both sides.
  const std::size_t at = tail.rfind(marker);
  if (at == std::string::npos) return std::optional<up::VersionStrings>();
  const auto bad = [] { return std::unexpected(IoError(ErrorKind::InvalidData, "the version trailer is not one")); };
  std::string_view rest = std::string_view(tail).substr(at + marker.size());
  // Takes one line off the front of rest and returns what follows the key. "ProductVersion=1.2"
  // gives "1.2"; a missing newline, another key or an unprintable value gives nothing.
  const auto line = [&rest](std::string_view key) -> std::optional<std::string> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || !rest.substr(0, end).starts_with(key)) return std::nullopt;
    std::string value(rest.substr(key.size(), end - key.size()));
    rest.remove_prefix(end + 1);
    if (!plain_value(value)) return std::nullopt;
    return value;
  };
  auto name = line("ProductName=");
  auto version = line("ProductVersion=");
  // The two lines must come in this order and end the file; a single extra byte after them makes
  // the trailer invalid.
  if (!name || !version || !rest.empty()) return bad();
  return std::optional<up::VersionStrings>(up::VersionStrings{std::move(*name), std::move(*version)});
}

}  // namespace

FdHandle::~FdHandle() {
  // A negative descriptor is skipped, so the result of a failed open can be wrapped first and
  // tested afterwards.
  if (fd_ >= 0) ::close(fd_);
}


LinuxFsPort::IoResult<void> LinuxFsPort::ensure_plain_dir(const Path& path) const {
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link to a directory is refused rather than
  // accepted as one.
  if (::lstat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(IoError(ErrorKind::InvalidInput, "not a plain directory"));
  }
  if (errno != ENOENT) return std::unexpected(os_error());
  // Only the last component is created; a missing parent is an error. EEXIST is let through
  // because another process may have made the entry since the first check, and the second lstat
  // decides whether it is a directory.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error());
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(os_error());
  if (!S_ISDIR(info.st_mode)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a plain directory"));
  return {};
}

LinuxFsPort::IoResult<std::optional<std::string>> LinuxFsPort::install_location(const std::string& product_name) const {
  // The qualified name selects the free function; unqualified, the lookup would stop at this
  // member. registry_ must not be null here.
  return linux_ports::install_location(*registry_, product_name);
}

LinuxFsPort::IoResult<std::string> LinuxFsPort::canonical_path(const Path& path) const {
  if (has_nul(path)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the path holds a NUL"));
  // With a null buffer, realpath allocates the result with malloc, hence the free deleter. It
  // resolves links and fails if a component does not exist.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(os_error());
  std::string text = resolved.get();
  if (!text::valid_utf8(text)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the path is not UTF-8"));
  return text;
}

LinuxFsPort::IoResult<bool> LinuxFsPort::probe_writable(const Path& probe) const {
  // O_EXCL guarantees that the file removed below is one this call created. An existing probe file
  // is therefore an error and is left alone.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // These three errors are the answer "not writable"; others, such as a missing directory, leave
    // the question open and are returned as errors.
    if (errno == EACCES || errno == EPERM || errno == EROFS) return false;
    return std::unexpected(os_error());
  }
  ::close(fd);
  // Removal gets a second try, and failing twice is an error even though the directory proved
  // writable, because the probe file is left behind.
  if (::unlink(probe.c_str()) != 0 && ::unlink(probe.c_str()) != 0) return std::unexpected(os_error());
  return true;
}

LinuxFsPort::IoResult<std::uint64_t> LinuxFsPort::free_space(const Path& path) const {
  if (path.empty() || has_nul(path)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a usable path"));
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(os_error());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. Both are widened before multiplying so that the product is computed
  // in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// Copies the source into a new file and returns it open for reading. The first field of
// CopyFailure tells whether this call created the target, and the second carries its identity once
// known. A failed copy is not deleted here, so the caller needs both to clean up.
std::expected<up::HeldCopy, up::CopyFailure> LinuxFsPort::copy_to_candidate(const Path& source,
                                                                            const Path& target) const {
  const auto source_failure = [](IoError error) {
    return std::unexpected(up::CopyFailure{false, std::nullopt, std::move(error)});
  };
  FdHandle in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd() < 0) return source_failure(os_error());
  struct stat info {};
  if (::fstat(in.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return source_failure(IoError(ErrorKind::InvalidData, "the source is not a plain file"));
  }
  // Declared outside the block because the identity must outlive the writing descriptor, for the
  // comparison after the reopen.
  std::optional<up::FileIdentity> kept;
  {
    // Owner-executable and nothing more: the launcher starts the candidate itself.
    FdHandle out(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
    // Reported like a source failure because nothing was created: with O_EXCL, a file already at
    // the target belongs to someone else.
    if (out.fd() < 0) return source_failure(os_error());
    struct stat made {};
    if (::fstat(out.fd(), &made) != 0 || !S_ISREG(made.st_mode)) {
      return std::unexpected(up::CopyFailure{true, std::nullopt, IoError(ErrorKind::InvalidData, "not a file")});
    }
    // The process's umask may have taken the owner's execute bit.
    if (::fchmod(out.fd(), 0700) != 0) return std::unexpected(up::CopyFailure{true, identity_of(made), os_error()});
    kept = identity_of(made);
    const auto target_failure = [&](IoError error) {
      return std::unexpected(up::CopyFailure{true, kept, std::move(error)});
    };
    std::array<char, 65536> buffer{};
    std::uint64_t copied = 0;
    while (copied < copy_cap_) {
      // The last read is cut to what the cap leaves: with a cap of 100000, the first asks for
      // 65536 bytes and, if that is filled, the second for 34464.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), copy_cap_ - copied));
      const ssize_t got = ::read(in.fd(), buffer.data(), want);
      if (got < 0) {
        if (errno == EINTR) continue;
        return target_failure(os_error());
      }
      if (got == 0) break;
      // write may accept only part of the buffer, so the rest is offered again from where it
      // stopped.
      for (ssize_t done = 0; done < got;) {
        const ssize_t put = ::write(out.fd(), buffer.data() + done, static_cast<std::size_t>(got - done));
        if (put < 0) {
          if (errno == EINTR) continue;
          return target_failure(os_error());
        }
        done += put;
      }
      copied += static_cast<std::uint64_t>(got);
    }
    if (::fsync(out.fd()) != 0) return target_failure(os_error());
    // Reaching the cap counts as too large, even if the source ends exactly there. With the
    // default cap, 536870912 bytes pass and one more fails, with the same error as an identity
    // mismatch.
    if (copied >= copy_cap_) return target_failure(identity_error());
  }
  // The writing descriptor closed with the block above; Linux refuses to execute a file that is
  // open for writing. The copy is therefore held through a new read-only descriptor.
  auto held = std::make_unique<FdHandle>(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (held->fd() < 0) return std::unexpected(up::CopyFailure{true, kept, os_error()});
  struct stat again {};
  if (::fstat(held->fd(), &again) != 0) {
    return std::unexpected(up::CopyFailure{true, kept, IoError(ErrorKind::InvalidData, "the copy cannot be read")});
  }
  // The reopen went by path, so the file there could have been replaced in between. Matching
  // device and inode show it is still the one written.
  if (!S_ISREG(again.st_mode) || identity_of(again) != *kept) {
    return std::unexpected(up::CopyFailure{true, kept, identity_error()});
  }
  return up::HeldCopy{target, std::move(held), *kept};
}

LinuxFsPort::IoResult<up::FileIdentity> LinuxFsPort::identity_of_handle(const up::FileHandle& handle) const {
  struct stat info {};
  // A handle of a foreign type ends here too, since its descriptor is -1 and fstat fails.
  if (::fstat(fd_of(handle), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "the handle has no file identity"));
  }
  return identity_of(info);
}

LinuxFsPort::IoResult<std::optional<up::FileIdentity>> LinuxFsPort::identity_of_path(const Path& path) const {
  // O_PATH needs no read permission on the file, and together with O_NOFOLLOW it opens a symbolic
  // link itself instead of failing, which lets the type check below see the link.
  FdHandle handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (handle.fd() < 0) {
    if (errno == ENOENT) return std::optional<up::FileIdentity>();
    return std::unexpected(os_error());
  }
  struct stat info {};
  if (::fstat(handle.fd(), &info) != 0) return std::unexpected(IoError(ErrorKind::InvalidData, "no attributes"));
  // Directories and links answer "no file here", just like a missing path, while a FIFO, socket or
  // device is an error.
  if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::optional<up::FileIdentity>();
  if (!S_ISREG(info.st_mode)) return std::unexpected(IoError(ErrorKind::InvalidData, "not a plain file"));
  return std::optional<up::FileIdentity>(identity_of(info));
}

// Opens each directory above the file from the top down, reads the file's identity, then checks
// that the directories are still in place. Success hands all the directory handles to the caller
// along with the identity.
up::PinnedParents LinuxFsPort::pin_parents(const Path& path) const {
  using Outcome = up::PinnedParents::Outcome;
  up::PinnedParents answer;
  const auto fail = [&](Outcome outcome, std::optional<IoError> error = std::nullopt) {
    up::PinnedParents out;
    out.outcome = outcome;
    out.error = std::move(error);
    return out;  // the kept handles close with `answer`
  };
  if (!path.is_absolute() || !path.has_filename()) {
    return fail(Outcome::chain_error, IoError(ErrorKind::InvalidInput, "not an absolute file path"));
  }
  if (!path.has_parent_path()) return fail(Outcome::file_absent);
  struct Kept {
    Path path;
    struct stat info;
  };
  std::vector<Kept> kept;
  Path walked = path.root_path();
  // The root itself is not opened: for /opt/app/tool the walk opens /opt and then /opt/app.
  for (const auto& part : path.parent_path().relative_path()) {
    walked /= part;
    const int fd = ::open(walked.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A missing directory does not end the walk; the identity lookup below then normally finds
      // no file and reports file_absent.
      if (errno == ENOENT) continue;
      // With these flags a symbolic link or a non-directory fails with one of these two codes, so
      // the chain is judged not plain rather than unreadable.
      if (errno == ELOOP || errno == ENOTDIR) return fail(Outcome::not_plain_chain);
      return fail(Outcome::chain_error, os_error());
    }
    auto handle = std::make_unique<FdHandle>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return fail(Outcome::not_plain_chain);
    // kept and answer.handles grow together, so the same index means the same directory in the
    // check below.
    kept.push_back({walked, info});
    answer.handles.push_back(std::move(handle));
  }
  const auto identity = identity_of_path(path);
  if (!identity) return fail(Outcome::chain_error, identity.error());
  if (!*identity) return fail(Outcome::file_absent);
  // A directory cannot be held against a rename here: each one must still be the one opened, at its path.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    struct stat now {};
    // The static cast holds because every handle in this list was made as an FdHandle in the loop
    // above.
    if (::fstat(static_cast<FdHandle&>(*answer.handles[i]).fd(), &now) != 0)
      return fail(Outcome::chain_error, os_error());
    struct stat at {};
    // lstat asks what the path names now. If a directory was renamed and another put in its place,
    // the inode differs and the whole result is refused.
    if (!S_ISDIR(now.st_mode) || ::lstat(kept[i].path.c_str(), &at) != 0 || !S_ISDIR(at.st_mode) ||
        at.st_ino != kept[i].info.st_ino || at.st_dev != kept[i].info.st_dev) {
      return fail(Outcome::not_plain_chain);
    }
  }
  answer.identity = **identity;
  return answer;
}

LinuxFsPort::IoResult<up::HeldFile> LinuxFsPort::open_held(const Path& path) const {
  // Creates the file when it is missing but has no O_TRUNC, so existing content survives. No lock
  // is taken, so this open does not make open_exclusive report the file as busy.
  auto handle = std::make_unique<FdHandle>(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (handle->fd() < 0) return std::unexpected(os_error());
  struct stat info {};
  if (::fstat(handle->fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::unexpected(IoError(ErrorKind::InvalidData, "not a plain file"));
  }
  return up::HeldFile{std::move(handle), identity_of(info)};
}

LinuxFsPort::IoResult<std::uint32_t> LinuxFsPort::link_count(const up::FileHandle& handle) const {
  struct stat info {};
  if (::fstat(fd_of(handle), &info) != 0) return std::unexpected(IoError(ErrorKind::InvalidData, "no link count"));
  return static_cast<std::uint32_t>(info.st_nlink);
}

LinuxFsPort::IoResult<std::string> LinuxFsPort::handle_path(const up::FileHandle& handle) const {
  // The kernel's link for the descriptor gives the file's present path, which follows a rename
  // made after the open.
  const std::string link = "/proc/self/fd/" + std::to_string(fd_of(handle));
  std::array<char, PATH_MAX + 1> buffer{};
  const ssize_t size = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (size < 0) return std::unexpected(os_error());
  // readlink cuts long text without saying so, so a completely filled buffer is treated as too
  // long. The buffer has one byte more than PATH_MAX so that a path of exactly that length still
  // fits.
  if (static_cast<std::size_t>(size) >= buffer.size()) {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "the final path is too long"));
  }
  std::string text(buffer.data(), static_cast<std::size_t>(size));
  // Descriptors without a path, such as pipes, give text like "pipe:[123]", which the leading
  // slash test rejects.
  if (!text::valid_utf8(text) || text.empty() || text.front() != '/') {
    return std::unexpected(IoError(ErrorKind::InvalidInput, "the final path is not usable text"));
  }
  return text;
}

LinuxFsPort::IoResult<up::ExclusiveOpen> LinuxFsPort::open_exclusive(const Path& path) const {
  auto handle = std::make_unique<FdHandle>(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (handle->fd() < 0) return std::unexpected(os_error());
  // LOCK_NB makes a held lock an immediate answer, returned as busy with no handle, instead of a
  // wait. The lock belongs to the open file, so the returned handle must be kept as long as the
  // lock is needed.
  if (::flock(handle->fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return up::ExclusiveOpen{true, nullptr};
    return std::unexpected(os_error());
  }
  return up::ExclusiveOpen{false, std::move(handle)};
}

LinuxFsPort::IoResult<void> LinuxFsPort::remove_file(const Path& path) const {
  // unlink removes a symbolic link itself, not its target; a path that is already gone is an
  // error.
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error());
  return {};
}

LinuxFsPort::IoResult<up::VersionStrings> LinuxFsPort::file_version(const Path& path) const {
  if (has_nul(path)) return std::unexpected(IoError(ErrorKind::InvalidInput, "the path holds a NUL"));
  auto trailer = read_version_trailer(path);
  // A malformed trailer stops the lookup, so a broken one is not hidden by the version resource.
  // Other read errors, like a file without a trailer, go on to the resource.
  if (!trailer && trailer.error().kind() == ErrorKind::InvalidData) return std::unexpected(trailer.error());
  if (trailer && *trailer) return std::move(**trailer);
  const auto resource = load_version_resource(path.string());
  if (!resource) {
    if (resource.error() == import_env::VersionInfoError::nul_in_path) {
      return std::unexpected(IoError(ErrorKind::InvalidInput, "the path holds a NUL"));
    }
    return std::unexpected(IoError(ErrorKind::InvalidData, "the version resource cannot be read"));
  }
  auto strings = import_env::version_strings(resource->units, resource->size);
  if (!strings) return std::unexpected(IoError(ErrorKind::InvalidData, "the version resource cannot be read"));
  return std::move(*strings);
}

LinuxFsPort::IoResult<std::vector<std::string>> LinuxFsPort::list_plain_files(const Path& dir) const {
  std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return std::unexpected(os_error());
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(os_error());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    // The lookup is relative to the open directory, so it stays correct if the directory is
    // renamed meanwhile. An entry deleted between the two calls fails the whole listing.
    if (::fstatat(::dirfd(listing.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(os_error());
    }
    // Only directories and links are dropped, so sockets and FIFOs are listed along with regular
    // files. The order is whatever readdir gives.
    if (S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) continue;
    names.push_back(name);
  }
  return names;
}

LinuxFsPort::IoResult<void> LinuxFsPort::rewind(up::FileHandle& handle) const {
  // read moves the handle's file offset, so a second pass over the same handle needs this first. A
  // descriptor that cannot seek gives an error.
  if (::lseek(fd_of(handle), 0, SEEK_SET) != 0) return std::unexpected(os_error());
  return {};
}

LinuxFsPort::IoResult<std::size_t> LinuxFsPort::read(up::FileHandle& handle, std::span<std::uint8_t> buffer) const {
  // One call may fill only part of the buffer, so callers go on until 0, which marks the end of
  // the file when the buffer is not empty.
  const ssize_t got = ::read(fd_of(handle), buffer.data(), buffer.size());
  if (got < 0) return std::unexpected(os_error());
  return static_cast<std::size_t>(got);
}

LinuxFsPort::IoResult<bool> LinuxFsPort::is_plain_dir(const Path& path) const {
  // A path with a NUL is simply not a directory, whereas a missing path is an error, so callers
  // must tell false from failure.
  if (has_nul(path)) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(os_error());
  return S_ISDIR(info.st_mode);
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
