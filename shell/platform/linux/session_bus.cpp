#include "shell/platform/linux/session_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "velquarin_desktop_lib::platform::linux_ports";
constexpr const char* kBusVariable = "DBUS_SESSION_BUS_ADDRESS";
constexpr std::chrono::milliseconds kAddressWait{2000};
constexpr std::chrono::milliseconds kEndWait{1000};

// Reads the first line the daemon writes on `fd`, until `until`; empty when none came.
std::string read_address(int fd, Clock::time_point until) {
  std::string text;
  char buffer[256];
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 4096) return {};
  }
  text.resize(text.find('\n'));
  return text;
}

// Waits for the child's end (through its pidfd) for at most `wait`, and reaps it when it ended.
bool reaped_within(pid_t pid, std::chrono::milliseconds wait) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    const auto until = Clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{pidfd, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
      if (ready < 0 && errno == EINTR) continue;
      break;
    }
    ::close(pidfd);
  }
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

std::optional<PrivateSessionBus> PrivateSessionBus::start(const std::string& daemon) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // Its copies on 0, 1 and 2 stay; the descriptor itself does not reach the daemon.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    // The address goes out on descriptor 3, which must survive the exec.
    if (::dup2(pipe_fds[1], 3) < 0) ::_exit(127);
    const char* argv[] = {daemon.c_str(), "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr};
    ::execvp(daemon.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string address = read_address(pipe_fds[0], Clock::now() + kAddressWait);
  ::close(pipe_fds[0]);
  PrivateSessionBus bus(pid, std::move(address));
  if (bus.address_.empty()) return std::nullopt;  // bus's destructor ends what was started
  return bus;
}

PrivateSessionBus::PrivateSessionBus(PrivateSessionBus&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), address_(std::move(other.address_)) {}

PrivateSessionBus& PrivateSessionBus::operator=(PrivateSessionBus&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = std::exchange(other.pid_, -1);
    address_ = std::move(other.address_);
  }
  return *this;
}

PrivateSessionBus::~PrivateSessionBus() { end(); }

void PrivateSessionBus::end() {
  const pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0) return;
  // The daemon leads its own group: whatever it started and kept in that group goes with it.
  ::kill(-pid, SIGTERM);
  if (reaped_within(pid, kEndWait)) return;
  ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::optional<PrivateSessionBus> own_session_bus_if_missing() {
  const char* present = std::getenv(kBusVariable);
  if (present && *present) return std::nullopt;
  auto bus = PrivateSessionBus::start();
  if (!bus) {
    VQ_WARN(kLogTarget, "no session bus could be started; the desktop libraries may start their own");
    return std::nullopt;
  }
  ::setenv(kBusVariable, bus->address().c_str(), 1);
  VQ_INFO(kLogTarget, "no session bus; the program runs one of its own");
  return bus;
}

void end_own_session_bus(std::optional<PrivateSessionBus>& bus) {
  if (!bus) return;
  ::unsetenv(kBusVariable);
  bus.reset();
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
