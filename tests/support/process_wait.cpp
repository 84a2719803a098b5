/*
 * Opens a descriptor for the process and sleeps in poll until it turns readable or the deadline
 * passes.
 */
#include "tests/support/process_wait.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace vq_test {

bool wait_process_end(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) return true;
    throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  }
  // The descriptor turns readable once the process has ended, whether or not it has been reaped.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int ready = 0;
  for (;;) {
    // Rounded up, so that a rest of 0.4 ms waits 1 ms instead of spinning with a zero timeout; a
    // deadline already passed clamps to 0, a single look without waiting.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max())));
    if (ready >= 0 || errno != EINTR) break;
  }
  ::close(fd);
  return ready > 0;
}

}  // namespace vq_test
