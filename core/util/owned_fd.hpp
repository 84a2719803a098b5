#pragma once

// An owned file descriptor: closed when dropped. Move-only.

#include <utility>

namespace desktop_core::util::owned_fd {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  // The descriptor, or -1 for none; still owned.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes it now; none afterwards.
  void reset();

 private:
  int fd_ = -1;
};

}  // namespace desktop_core::util::owned_fd
