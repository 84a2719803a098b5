#pragma once

// One open descriptor, closed when its owner drops it. The close's own failure is lost there; a writer that must
// see it closes through close() first.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace desktop_core::util {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

  // Closes now: 0, or the errno of a failed close (the descriptor is gone either way). Closed already: 0.
  int close() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }
  void reset() { (void)close(); }

 private:
  int fd_ = -1;
};

}  // namespace desktop_core::util
