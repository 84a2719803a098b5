/*
 * Reads and writes files through raw descriptors, looping because one system call may transfer
 * less than asked. Reads and writes interrupted by a signal are retried; other failures come back
 * as IoError. A write that fails midway leaves the file truncated or partly written.
 */
#include "core/util/whole_file.hpp"

#include "core/util/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace desktop_core::util::whole_file {

namespace {

constexpr std::size_t kReadStep = 4096;


}  // namespace

std::expected<Reader, io::IoError> Reader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(io::IoError::last_os_error());
  return Reader(fd);
}

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, io::IoError> Reader::read_to_end(std::size_t cap) {
  std::string bytes;
  for (;;) {
    // At the cap, one byte more tells a file that ends there from one that goes on.
    const std::size_t room = std::max<std::size_t>(std::min(kReadStep, cap - bytes.size()), 1);
    const std::size_t at = bytes.size();
    bytes.resize(at + room);
    const ssize_t n = ::read(fd_, bytes.data() + at, room);
    if (n < 0) {
      bytes.resize(at);
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::last_os_error());
    }
    bytes.resize(at + static_cast<std::size_t>(n));
    // Only 0 means the end; a short read just leads to another round.
    if (n == 0) return bytes;
    // Returning here keeps size() at or below cap in each new round, so cap - size() cannot wrap.
    // With cap 5000, full reads ask for 4096, 904 and then 1 byte, and that last one decides.
    if (bytes.size() > cap) {
      return std::unexpected(io::IoError(io::ErrorKind::FileTooLarge, "file exceeds the read cap"));
    }
  }
}

std::expected<std::string, io::IoError> read(const std::filesystem::path& path, std::size_t cap) {
  auto reader = Reader::open(path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return reader->read_to_end(cap);
}

std::expected<void, io::IoError> write(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return std::unexpected(io::IoError::last_os_error());
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(io::IoError(io::ErrorKind::WriteZero, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // release() gives the descriptor up first, so the destructor won't close it a second time, and
  // an error that shows up only at close is still reported.
  if (::close(fd.release()) != 0) return std::unexpected(io::IoError::last_os_error());
  return {};
}

}  // namespace desktop_core::util::whole_file
