/*
 * Starts a worker with fork and execve, connects its three standard streams to pipes, and lets the
 * host await, kill and finally reap it. The spawn call prepares all strings and pipes, forks, and
 * then reads a fourth pipe on which the child reports the errno of a failed setup step. On success
 * the pipe ends and a pidfd pass to a child object, through which the exit is observed without
 * reaping. The job object remembers the child's process group and kills it on destruction, so it
 * must be destroyed before the child object, whose destructor reaps the process and frees the id.
 */
#include "core/worker/process_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ipc/pipe.hpp"
#include "core/util/secret.hpp"

#ifndef P_PIDFD
// Fallbacks for C library headers that lack these names; the values are the kernel's interface
// constants.
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace desktop_core::worker::process_linux {

namespace asio = boost::asio;

namespace {

using process_port::Child;
using process_port::Job;
using process_port::RawExit;
using process_port::SpawnRequest;

std::error_code errno_code(int code) { return std::error_code(code, std::system_category()); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signalling through the pidfd cannot reach another process that was later given the same pid.
int pidfd_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Resetting to -1 makes a second close, such as the one in a destructor, do nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns both ends until they are closed or taken out with std::exchange, so every early return in
// spawn releases them.
struct PipePair {
  int read = -1;
  int write = -1;
  ~PipePair() {
    close_fd(read);
    close_fd(write);
  }
  // Returns 0 or the errno value; on failure both ends stay -1.
  int make() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
};

// Reaps `pidfd`'s process, blocking; the caller has killed it or knows it ended.
void reap(int pidfd) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
         errno == EINTR) {
  }
}

class LinuxChild final : public Child {
 public:
  // The reactor gets its own duplicate of the pidfd because the stream closes the descriptor it
  // holds, while pidfd_ must stay usable for the final kill and reap. The pipe ends pass to the
  // sink and sources made here.
  LinuxChild(const asio::any_io_executor& executor, pid_t pid, int pidfd, int in, int out, int err)
      : pid_(pid), pidfd_(pidfd), exit_stream_(executor, ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0)) {
    if (in >= 0) stdin_ = ipc::pipe::make_pipe_sink(executor, in);
    if (out >= 0) stdout_ = ipc::pipe::make_pipe_source(executor, out);
    if (err >= 0) stderr_ = ipc::pipe::make_pipe_source(executor, err);
  }

  // Kills the process if it is still running and then blocks until it is reaped, so releasing a
  // child leaves no zombie. WNOWAIT keeps the first look from reaping it.
  ~LinuxChild() override {
    boost::system::error_code ignored;
    exit_stream_.close(ignored);
    siginfo_t info{};
    const bool ended = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                                WEXITED | WNOWAIT | WNOHANG) == 0 &&
                       info.si_pid != 0;
    if (!ended) pidfd_kill(pidfd_);
    reap(pidfd_);
    close_fd(pidfd_);
  }

  // Each stream can be taken once; a second call returns null.
  std::unique_ptr<ipc::port::ByteSink> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<ipc::port::ByteSource> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<ipc::port::ByteSource> take_stderr() override { return std::move(stderr_); }
  int pid() const override { return pid_; }

  std::error_code kill() override {
    // ESRCH means the process has already ended, which is what the caller wanted, so it counts as
    // success.
    if (pidfd_kill(pidfd_) == 0 || errno == ESRCH) return {};
    return errno_code(errno);
  }

  // A pidfd becomes readable when its process ends. Readiness alone is not trusted: the loop
  // finishes only when peek confirms the exit, or when the wait fails for a reason other than
  // cancellation. Once ready, later calls return at once.
  asio::awaitable<rt::WaitStatus> exited() override {
    while (!ended_) {
      auto [error] = co_await exit_stream_.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) co_return rt::WaitStatus::cancelled;
      if (error) break;  // the status read tells what is wrong
      ended_ = peek().has_value();
    }
    ended_ = true;
    co_return rt::WaitStatus::ready;
  }

  std::expected<RawExit, std::error_code> exit_status() override {
    auto status = peek();
    if (!status) return std::unexpected(status.error());
    return *status;
  }

 private:
  // How the process ended, without reaping it; EAGAIN while it runs.
  std::expected<RawExit, std::error_code> peek() const {
    // With WNOHANG, waitid also returns 0 while the process runs; only a zero si_pid tells the two
    // cases apart.
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT | WNOHANG) !=
        0)
      return std::unexpected(errno_code(errno));
    if (info.si_pid == 0) return std::unexpected(errno_code(EAGAIN));
    // si_status holds the exit code in the first case and the signal number in the other: exit(3)
    // gives exited with 3, SIGKILL gives signalled with 9.
    if (info.si_code == CLD_EXITED) return RawExit{RawExit::How::exited, info.si_status};
    return RawExit{RawExit::How::signalled, info.si_status};
  }

  pid_t pid_;
  int pidfd_;
  asio::posix::stream_descriptor exit_stream_;  // a second descriptor of the pidfd, for the reactor
  bool ended_ = false;
  std::unique_ptr<ipc::port::ByteSink> stdin_;
  std::unique_ptr<ipc::port::ByteSource> stdout_;
  std::unique_ptr<ipc::port::ByteSource> stderr_;
};

// The job is the child's process group; its id stays reserved while the group leader is unreaped, and the
// watcher closes the job before it releases the child.
class GroupJob final : public Job {
 public:
  ~GroupJob() override {
    // An unassigned job holds -1 and kills nothing. The guard matters because killpg with 0 would
    // signal the host's own group.
    if (group_ > 0) ::killpg(group_, SIGKILL);
  }
  pid_t group_ = -1;
};

class LinuxProcessPort final : public process_port::ProcessPort {
 public:
  std::expected<std::unique_ptr<Child>, std::error_code> spawn(const asio::any_io_executor& executor,
                                                                const SpawnRequest& request) override {
    ignore_sigpipe();

    // Everything the child needs is built before the fork: after it, the child may only make system calls.
    std::string program = request.program.string();
    std::string cwd = request.cwd.string();
    std::vector<std::string> args;
    args.reserve(request.args.size() + 1);
    args.push_back(program);
    args.insert(args.end(), request.args.begin(), request.args.end());
    // The system calls take C strings, so an embedded zero byte would silently cut the value
    // short; such a request is refused with EINVAL before anything is started.
    const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (has_nul(program) || has_nul(cwd)) return std::unexpected(errno_code(EINVAL));
    std::vector<char*> argv;
    for (auto& arg : args) {
      if (has_nul(arg)) return std::unexpected(errno_code(EINVAL));
      // The pointers refer to the strings in args, which must not change or move before the fork.
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The child's copy of the environment holds the worker's secrets: wiped once the child has its own.
    struct Wiped {
      std::vector<std::string> entries;
      ~Wiped() {
        for (std::string& entry : entries) util::secret::wipe(entry.data(), entry.size());
      }
    } wiped{request.env};
    std::vector<std::string>& env = wiped.entries;
    std::vector<char*> envp;
    for (auto& pair : env) {
      if (has_nul(pair)) return std::unexpected(errno_code(EINVAL));
      envp.push_back(pair.data());
    }
    envp.push_back(nullptr);

    PipePair in, out, err, report;
    for (PipePair* p : {&in, &out, &err, &report}) {
      if (int code = p->make()) return std::unexpected(errno_code(code));
    }

    // Read before the fork so the child can compare it with getppid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno_code(errno));
    if (pid == 0) {
      run_child(parent, in.read, out.write, err.write, report.write, program.c_str(), cwd.c_str(), argv.data(),
                envp.data());
    }

    // Also here, so the group exists before anything below runs, whichever side gets there first.
    ::setpgid(pid, pid);
    // The host must drop the child's ends: with out.write or err.write still open the worker's
    // output would never reach end of file, and with report.write open the read below would never
    // finish.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    close_fd(report.write);

    // The report end is close-on-exec, so a successful execve closes it and the read sees end of
    // file with no bytes. A failed step sends a whole int instead.
    int child_errno = 0;
    std::size_t got = 0;
    while (got < sizeof child_errno) {
      const ssize_t n = ::read(report.read, reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The child exits right after reporting, so it is reaped here and its errno becomes the spawn
    // error.
    if (got == sizeof child_errno) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errno_code(child_errno));
    }

    // On this path nothing has reaped the child yet, so the pid still names it even if it has
    // already ended.
    const int pidfd = pidfd_open(pid);
    if (pidfd < 0) {
      const int code = errno;
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return std::unexpected(errno_code(code));
    }
    // std::exchange leaves -1 behind, so the PipePair destructors do not close the ends the child
    // object now owns.
    auto child = std::make_unique<LinuxChild>(executor, pid, pidfd, std::exchange(in.write, -1),
                                              std::exchange(out.read, -1), std::exchange(err.read, -1));
    return child;
  }

  std::expected<std::unique_ptr<Job>, std::error_code> create_job() override { return std::make_unique<GroupJob>(); }

  std::error_code assign(Job& job, Child& child) override {
    auto* group = dynamic_cast<GroupJob*>(&job);
    if (group == nullptr) return errno_code(EINVAL);
    // Only a group led by the child itself is accepted; taking any other would make closing the
    // job kill unrelated processes.
    const pid_t pgid = ::getpgid(child.pid());
    if (pgid < 0) return errno_code(errno);
    if (pgid != child.pid()) return errno_code(EPERM);
    group->group_ = pgid;
    return {};
  }

 private:
  [[noreturn]] static void run_child(pid_t parent, int in, int out, int err, int report, const char* program,
                                     const char* cwd, char* const* argv, char* const* envp) {
    // Uses _exit so the forked copy runs no exit handlers and flushes no buffers inherited from
    // the host.
    const auto fail = [report](int code) {
      [[maybe_unused]] ssize_t ignored = ::write(report, &code, sizeof code);
      ::_exit(127);
    };
    // The signal mask and ignored signals survive execve, so the worker would otherwise inherit
    // the host's blocked signals and its ignored SIGPIPE.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction deflt{};
    deflt.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &deflt, nullptr);
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // Checked after the prctl call: a parent that died before it would send no signal, but then
    // getppid no longer matches.
    if (::getppid() != parent) ::_exit(127);  // the parent is gone already
    const int ends[3] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
      // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
      // cleared by hand; a real dup2 yields a descriptor without it.
      if (ends[target] == target) {
        if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(ends[target], target) < 0) {
        fail(errno);
      }
    }
    // Descriptors opened elsewhere without close-on-exec must not reach the worker either.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    // The report pipe still works here, since close_range only marked it for closing at the exec.
    if (::chdir(cwd) != 0) fail(errno);
    ::execve(program, argv, envp);
    // execve returns only on failure.
    fail(errno);
    ::_exit(127);
  }
};

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  // The disposition belongs to the whole process, so one call is enough for all threads.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::shared_ptr<process_port::ProcessPort> linux_process_port() {
  static const auto port = std::make_shared<LinuxProcessPort>();
  return port;
}

}  // namespace desktop_core::worker::process_linux
