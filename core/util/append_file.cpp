#include "core/util/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace desktop_core::util::append_file {

namespace {

io::IoError not_regular(mode_t mode) {
  if (S_ISLNK(mode)) return io::IoError::from_errno(ELOOP);
  if (S_ISDIR(mode)) return io::IoError::from_errno(EISDIR);
  return io::IoError(io::ErrorKind::InvalidInput, "not a regular file");
}

}  // namespace

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<AppendFile, io::IoError> open(const std::filesystem::path& path) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno != ENOENT) return std::unexpected(io::IoError::last_os_error());
  } else if (!S_ISREG(seen.st_mode)) {
    return std::unexpected(not_regular(seen.st_mode));
  }
  // Something may take the file's place after the look above: O_NOFOLLOW refuses a link, O_NONBLOCK keeps a FIFO
  // from stalling the open (and changes nothing for a regular file), O_NOCTTY keeps a terminal from becoming ours;
  // the fstat refuses the rest.
  AppendFile file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                         0644));
  if (file.fd_ < 0) return std::unexpected(io::IoError::last_os_error());
  struct stat opened {};
  if (::fstat(file.fd_, &opened) != 0) return std::unexpected(io::IoError::last_os_error());
  if (!S_ISREG(opened.st_mode)) return std::unexpected(not_regular(opened.st_mode));
  return file;
}

}  // namespace desktop_core::util::append_file
