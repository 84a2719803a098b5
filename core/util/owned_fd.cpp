/*
 * Gives up a held descriptor at most once: whichever path releases it leaves -1 behind, which
 * reset() skips.
 */
#include "core/util/owned_fd.hpp"

#include <unistd.h>

namespace desktop_core::util::owned_fd {

OwnedFd::~OwnedFd() { reset(); }

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace desktop_core::util::owned_fd
