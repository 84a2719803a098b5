#include "tests/support/virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace vq_test {
namespace {

constexpr const char* kServer = "/usr/bin/Xvfb";
constexpr int kAttempts = 8;
// A loaded machine can take long to start a server; one that has not reported by then is stopped and retried.
constexpr std::chrono::seconds kReportBound{30};

// Whether process `pid` holds the listening socket of display `number` (/tmp/.X11-unix/X<number>, as its network
// namespace sees the table). With -displayfd the server takes no lock file, and a server started in another
// network namespace replaces the socket file of a number taken here: the file's socket has to be this server's.
bool serves(pid_t pid, const std::string& number) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::set<std::string> inodes;  // of the sockets bound to that path
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string word;
    std::vector<std::string> words;
    while (fields >> word) words.push_back(word);
    if (words.size() >= 8 && words[7] == path) inodes.insert(words[6]);
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

VirtualDisplay::VirtualDisplay(std::function<bool()> enter) : enter_(std::move(enter)) {
  if (::access(kServer, X_OK) != 0) {
    error_ = std::string(kServer) + " is missing (scripts/setup installs it)";
    return;
  }
  for (int attempt = 0; attempt < kAttempts && display_.empty(); ++attempt) {
    if (!try_start()) stop();
  }
}

VirtualDisplay::~VirtualDisplay() { stop(); }

bool VirtualDisplay::try_start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // Everything the child needs is made before the fork: after it only system calls run.
  const std::string fd_text = std::to_string(fds[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    // The server ends with the test that started it, also when the test is stopped at its time limit.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(fds[0]);
    if (enter_ && !enter_()) ::_exit(126);
    ::fcntl(fds[1], F_SETFD, 0);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // -noreset: by default the server resets when its last client leaves, and a client that connects during the
    // reset (the next program of a test) finds no display.
    ::execl(kServer, "Xvfb", "-displayfd", fd_text.c_str(), "-noreset", "-nolisten", "tcp", "-screen", "0",
            "1280x800x24", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    error_ = "fork failed";
    return false;
  }
  // The server writes its number and a line break once it serves.
  std::string text;
  const auto until = std::chrono::steady_clock::now() + kReportBound;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  const auto end = text.find('\n');
  if (end == std::string::npos || end == 0) {
    error_ = "Xvfb ended or did not report a display within " + std::to_string(kReportBound.count()) + " s";
    return false;
  }
  const std::string number = text.substr(0, end);
  if (!serves(pid_, number)) {
    error_ = "the socket of display :" + number + " belongs to another server";
    return false;
  }
  display_ = ":" + number;
  error_.clear();
  return true;
}

void VirtualDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server that does not end on the request within the bound is killed.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  pid_ = -1;
  display_.clear();
}

}  // namespace vq_test
