/*
 * Takes the single-instance lock by checking the directory and the lock file, opening the file,
 * and trying an exclusive flock on it without waiting. The descriptor then belongs to a move-only
 * holder that unlocks on release or destruction. A process that finds the lock held can leave a
 * request for the running one.
 */
#include "core/app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/app/activation_request.hpp"
#include "core/log/log.hpp"

namespace desktop_core::app::instance_lock {

AppLock& AppLock::operator=(AppLock&& other) noexcept {
  // Without this check a self-move would release the lock and leave the object empty.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AppLock::~AppLock() { release(); }

void AppLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

LockAttempt acquire(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Unavailable{};

  struct stat st{};
  // A link in place of the data directory would let the lock live somewhere else.
  if (::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Unavailable{};

  const std::filesystem::path lock_path = data_dir / kLockFileName;
  if (::lstat(lock_path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Unavailable{};
  } else if (errno != ENOENT) {
    return Unavailable{};
  }

  // O_NOFOLLOW makes the open itself fail on a link that appeared after the lstat above.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Unavailable{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Unavailable{};
  }
  // flock, not fcntl: an fcntl lock belongs to the process and any close() of the file drops it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return Held{};
    return Unavailable{};
  }
  return Acquired{AppLock(fd)};
}

bool ask_running_instance(const std::filesystem::path& data_dir, bool handoff) {
  if (handoff) return false;
  if (!activation_request::write_request(data_dir)) {
    VQ_INFO(kLogTarget, "the running instance could not be asked to show itself");
    return false;
  }
  return true;
}

}  // namespace desktop_core::app::instance_lock
