/*
 * Lists a process's descriptors from /proc and compares such lists to find what a child could
 * inherit. A baseline records number, device and inode at its construction; later listings are
 * checked against it to get the newly opened descriptors and, of those, the ones without
 * close-on-exec. The exec'd child is the practical counterpart: its own /proc listing is matched
 * against ours while it waits on a pipe. Take the baseline before opening what is to be tested,
 * and start the child after.
 */
#include "tests/support/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "core/util/whole_file.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/process_wait.hpp"

namespace vq_test {

namespace {

std::string proc_dir(pid_t pid) { return pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid); }

// Another process's descriptor flags, from its fdinfo ("flags:" in octal).
bool close_on_exec_in(pid_t pid, int fd) {
  // An fdinfo that cannot be read counts as empty text, so the descriptor is reported as
  // inheritable.
  const auto text = desktop_core::util::whole_file::read(proc_dir(pid) + "/fdinfo/" + std::to_string(fd), 1 << 16);
  std::istringstream info(text.value_or(std::string()));
  for (std::string line; std::getline(info, line);) {
    // The offset 6 skips "flags:", and strtoul skips the blank after it. With O_CLOEXEC as octal
    // 02000000, a value of 02000002 is close-on-exec and 02 is not.
    if (line.rfind("flags:", 0) == 0) return (std::strtoul(line.c_str() + 6, nullptr, 8) & O_CLOEXEC) != 0;
  }
  return false;
}

// Device and inode tell a reused number from the original: 7 on one file and later 7 on another
// give different tuples. A failed fstat yields zeros for both.
std::tuple<int, dev_t, ino_t> identity(int fd) {
  struct stat meta {};
  if (::fstat(fd, &meta) != 0) return {fd, 0, 0};
  return {fd, meta.st_dev, meta.st_ino};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Descriptor& descriptor) {
  return out << descriptor.fd << " -> " << descriptor.target << (descriptor.close_on_exec ? "" : " (inheritable)");
}

std::vector<Descriptor> descriptors_of(pid_t pid) {
  const std::string dir = proc_dir(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) throw std::runtime_error("cannot list " + dir + ": " + std::strerror(errno));
  // The listing needs a descriptor itself, which shows up in /proc/self/fd.
  const int own = ::dirfd(listing.get());
  std::vector<Descriptor> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    // Drops "." and "..", where strtol consumes nothing.
    if (end == entry->d_name || *end != '\0') continue;
    const int fd = static_cast<int>(number);
    // Only for this process: in another one the same number is a descriptor of its own and must
    // stay in the result.
    if (pid == 0 && fd == own) continue;
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(::dirfd(listing.get()), entry->d_name, target, sizeof target);
    if (n < 0) continue;  // closed meanwhile
    // readlinkat writes no terminating zero, so the length comes from its result.
    Descriptor descriptor{fd, std::string(target, static_cast<std::size_t>(n)), false};
    if (pid == 0) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags < 0) continue;
      descriptor.close_on_exec = (flags & FD_CLOEXEC) != 0;
    } else {
      descriptor.close_on_exec = close_on_exec_in(pid, fd);
    }
    found.push_back(std::move(descriptor));
  }
  // readdir promises no order; sorting by number keeps results and failure messages stable.
  std::sort(found.begin(), found.end(), [](const Descriptor& a, const Descriptor& b) { return a.fd < b.fd; });
  return found;
}

bool is_socket(const Descriptor& descriptor) { return descriptor.target.rfind("socket:", 0) == 0; }

DescriptorBaseline::DescriptorBaseline() {
  for (const Descriptor& held : descriptors_of()) held_.insert(identity(held.fd));
}

std::vector<Descriptor> DescriptorBaseline::opened() const {
  std::vector<Descriptor> found;
  for (Descriptor& now : descriptors_of()) {
    if (!held_.contains(identity(now.fd))) found.push_back(std::move(now));
  }
  return found;
}

std::vector<Descriptor> DescriptorBaseline::inheritable() const {
  std::vector<Descriptor> found = opened();
  std::erase_if(found, [](const Descriptor& d) { return d.close_on_exec; });
  return found;
}

ExecedChild::ExecedChild() {
  int input[2];
  int report[2];
  // Both pipes are close-on-exec, so the child's originals vanish at the exec and only the copy
  // dup2 puts on 0 remains, since dup2 clears the flag on the copy.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls until the exec; the report pipe closes with it.
    if (::dup2(input[0], 0) == 0) {
      char cat[] = "/bin/cat";
      char* argv[] = {cat, nullptr};
      ::execv(cat, argv);
    }
    // errno is saved at once and sent to the parent; this is reached only when dup2 or execv
    // failed.
    const int code = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(report[1]);
  input_ = input[1];
  int code = 0;
  ssize_t n = 0;
  // Blocks until the exec closes the child's write end (n is 0) or an errno arrives (n is
  // positive). The parent has to close its own write end first, or the end of file would never
  // come.
  do {
    n = ::read(report[0], &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A failed fork also reads 0 bytes, hence the separate check of pid_. The destructor does not
  // run when a constructor throws, so the pipe and the child are released here.
  if (pid_ < 0 || n != 0) {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the child could not be started");
  }
}

ExecedChild::~ExecedChild() {
  ::close(input_);
  // The kill is the fallback for a child that outlasts the patience, so the waitpid below cannot
  // block on a cat that ignores its closed input.
  if (!wait_process_end(pid_, kPatience)) ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ExecedChild::running() const {
  siginfo_t info{};
  // WNOWAIT leaves an ended child to be reaped by the destructor. With WNOHANG a child still
  // running gives 0 and si_pid 0.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<Descriptor> ExecedChild::holds_of(const std::vector<Descriptor>& ours) const {
  const std::vector<Descriptor> theirs = descriptors_of(pid_);
  std::vector<Descriptor> both;
  for (const Descriptor& mine : ours) {
    // The number alone is not enough: the child may have 5 open on something else, and then the
    // targets differ.
    const bool held = std::any_of(theirs.begin(), theirs.end(), [&](const Descriptor& d) {
      return d.fd == mine.fd && d.target == mine.target;
    });
    if (held) both.push_back(mine);
  }
  return both;
}

}  // namespace vq_test
