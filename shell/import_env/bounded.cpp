/*
 * Starts child programs by fork and exec, follows them through pidfds and turns their ends into
 * results for the import environment. The two start paths, the silent uninstaller and the short
 * command whose output is captured, meet in spawn_child, which learns over a close-on-exec pipe
 * whether the exec worked and gives back a StartedChild. That object owns the pidfd: wait_for
 * reaps the child and remembers its end, and dropping it unreaped passes the pidfd to a detached
 * thread. The uninstaller's path checks the candidate and records the attempt before it starts
 * anything, while the captured run polls the child as a second thread drains its pipe.
 */
#include "shell/import_env/bounded.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <future>
#include <thread>

#include "core/updater/nsis/posix_rules.hpp"
#include "core/util/unique_fd.hpp"
#include "core/util/whole_file.hpp"
#include "shell/import_env/cleanup_port.hpp"
#include "shell/import_env/paths.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
// With this flag close_range only marks the descriptors, so the report pipe and the program's
// descriptor stay usable until the exec itself closes them.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace velquarin_desktop_lib::import_env {

namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
namespace rules = desktop_core::updater::nsis::posix;
using desktop_core::util::UniqueFd;

std::error_code errno_code(int code) { return {code, std::system_category()}; }

// The kernel makes a pidfd close-on-exec by itself, so no flag is needed to keep it from later
// children.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the pidfd's process, blocking until it has ended.
void reap(int pidfd) {
  // Only an interrupted wait is repeated; another error ends the loop, so a child that cannot be
  // waited for does not spin here.
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// The descriptor moved above the standard three, so that setting up the child's 0, 1 and 2 never overwrites one
// source with another.
UniqueFd above_standard(UniqueFd fd) {
  if (!fd.valid() || fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

// The exec calls take C strings, which would silently cut a text at an embedded NUL; callers
// refuse such text instead.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Borrowed pointers and descriptors, all prepared by the parent; the child reads them from its
// copy of the parent's memory after the fork.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* working_dir;  // null: the parent's
  int program_fd;           // -1: by path
  int null_fd;
  int stdout_fd;            // -1: the null device
  int report_fd;
};

// After fork: only system calls that are safe there. The exec's failure goes to the parent as its errno.
[[noreturn]] void run_child(const ChildSetup& setup) {
  const auto fail = [&](int code) {
    [[maybe_unused]] const ssize_t ignored = ::write(setup.report_fd, &code, sizeof code);
    ::_exit(127);
  };
  // The signal mask survives an exec, so signals blocked in the forking thread would otherwise
  // stay blocked in the program.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across an exec; with the default restored, a child that writes
  // to a pipe without a reader is ended by SIGPIPE.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &deflt, nullptr);
  const int ends[3] = {setup.null_fd, setup.stdout_fd >= 0 ? setup.stdout_fd : setup.null_fd, setup.null_fd};
  // dup2 leaves the copy without close-on-exec, so 0, 1 and 2 stay open through the exec while
  // their sources close.
  for (int target = 0; target < 3; ++target) {
    if (::dup2(ends[target], target) < 0) fail(errno);
  }
  // Descriptors opened elsewhere without close-on-exec reach no child either.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  // This comes before the exec, so a relative program path would be looked up from the new
  // directory.
  if (setup.working_dir && ::chdir(setup.working_dir) != 0) fail(errno);
  if (setup.program_fd >= 0) {
    ::syscall(SYS_execveat, setup.program_fd, "", setup.argv, setup.envp, AT_EMPTY_PATH);
    // A script: its interpreter opens the program again through /dev/fd, so that descriptor must stay open.
    if (errno == ENOENT && ::fcntl(setup.program_fd, F_SETFD, 0) == 0) {
      ::syscall(SYS_execveat, setup.program_fd, "", setup.argv, setup.envp, AT_EMPTY_PATH);
    }
  } else {
    ::execve(setup.program, setup.argv, setup.envp);
  }
  // Reached only when the exec has returned, which means that it failed; errno still holds the
  // reason.
  fail(errno);
  ::_exit(127);
}

// The references and pointers are borrowed, so what they name must outlive the spawn_child call.
struct SpawnRequest {
  const std::string& program;
  const std::vector<std::string>& args;
  const std::string* working_dir = nullptr;
  int program_fd = -1;
  int stdout_fd = -1;
};

// Returns once the exec has succeeded or failed, so the caller gets a missing program as an error
// here and not as a child that ended with 127. On the failures after the fork the child is reaped
// before the return.
std::expected<StartedChild, std::error_code> spawn_child(const SpawnRequest& request) {
  if (has_nul(request.program) || (request.working_dir && has_nul(*request.working_dir))) {
    return std::unexpected(errno_code(EINVAL));
  }
  // Everything the child needs is built before the fork.
  std::vector<std::string> args{request.program};
  for (const auto& arg : request.args) {
    if (has_nul(arg)) return std::unexpected(errno_code(EINVAL));
    args.push_back(arg);
  }
  // The pointers are taken only after args has its final size, because growing the vector would
  // move the strings and leave them dangling.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  UniqueFd null_fd = above_standard(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd.valid()) return std::unexpected(errno_code(errno));
  UniqueFd stdout_fd;
  if (request.stdout_fd >= 0) {
    stdout_fd = UniqueFd(::fcntl(request.stdout_fd, F_DUPFD_CLOEXEC, 3));
    if (!stdout_fd.valid()) return std::unexpected(errno_code(errno));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  const ChildSetup setup{request.program.c_str(),
                         argv.data(),
                         environ,
                         request.working_dir ? request.working_dir->c_str() : nullptr,
                         request.program_fd,
                         null_fd.get(),
                         stdout_fd.get(),
                         report_write.get()};
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno_code(errno));
  if (pid == 0) run_child(setup);
  // The parent's copy of the write end must go before the read below: while it is open, a
  // successful exec would never show as the end of the stream.
  report_write.reset();
  null_fd.reset();
  stdout_fd.reset();

  int child_errno = 0;
  std::size_t got = 0;
  // A successful exec closes the child's write end, and the read ends with 0 bytes; a failed one
  // delivers a whole int, the errno.
  while (got < sizeof child_errno) {
    const ssize_t n = ::read(report_read.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof child_errno) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(child_errno));
  }
  const int pidfd = pidfd_open(pid);
  // Without a pidfd the child could not be followed, so it is killed and reaped by its process id,
  // which cannot be reused before that reaping. The errno is saved first, since the calls that
  // follow may change it.
  if (pidfd < 0) {
    const int code = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(code));
  }
  return StartedChild(pid, pidfd);
}

// Splits the span into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000
// ns. The caller passes positive spans only, which keeps the second part in range.
timespec to_timespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

// The source is left with pidfd -1, so its destructor neither closes the descriptor nor starts a
// waiter.
StartedChild::StartedChild(StartedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      killed_(other.killed_),
      end_(other.end_) {}

StartedChild& StartedChild::operator=(StartedChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first; overwriting its pidfd would leak the descriptor and
    // leave that child unreaped.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    killed_ = other.killed_;
    end_ = other.end_;
  }
  return *this;
}

StartedChild::~StartedChild() { release(); }

void StartedChild::release() {
  if (pidfd_ < 0) return;
  // A recorded end means that wait_for has reaped the child, so only the descriptor is left to
  // close.
  if (end_) {
    ::close(std::exchange(pidfd_, -1));
  } else {
    hand_to_waiter();
  }
}

void StartedChild::hand_to_waiter() {
  const int pidfd = std::exchange(pidfd_, -1);
  try {
    std::thread([pidfd] {
      reap(pidfd);
      ::close(pidfd);
    }).detach();
  } catch (...) {
    // Without a thread, a killed child is still waited for here (it ends); one left running stays unreaped until
    // this process ends.
    if (killed_) reap(pidfd);
    ::close(pidfd);
  }
}

std::expected<std::optional<ChildEnd>, std::error_code> StartedChild::wait_for(std::chrono::nanoseconds bound) {
  if (end_) return end_;
  if (pidfd_ < 0) return std::unexpected(errno_code(EBADF));
  const auto until = std::chrono::steady_clock::now() + bound;
  // A pidfd becomes readable when its process ends. An interrupted poll goes round again with the
  // time that is left, so signals do not lengthen the wait; a bound of zero skips the loop.
  for (auto left = bound; left > std::chrono::nanoseconds::zero();
       left = until - std::chrono::steady_clock::now()) {
    pollfd watched{pidfd_, POLLIN, 0};
    const timespec span = to_timespec(left);
    if (::ppoll(&watched, 1, &span, nullptr) >= 0) break;
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  // With WNOHANG, waitid also succeeds when the child is still running and then reports no
  // process; the zeroed si_pid tells that case from a real end.
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG) != 0) {
    if (errno != EINTR) return std::unexpected(errno_code(errno));
  }
  if (info.si_pid == 0) return std::optional<ChildEnd>();
  end_ = ChildEnd{info.si_code == CLD_EXITED, info.si_status};
  return end_;
}

std::error_code StartedChild::kill() {
  if (end_) return {};
  // Set before the signal goes out: hand_to_waiter blocks on the child, when it has no thread,
  // only if this flag says that its end is coming.
  killed_ = true;
  if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return errno_code(errno);
}

std::expected<StartedChild, std::error_code> spawn_quiet(const QuietCommand& command) {
  return spawn_child({command.program, command.args, &command.working_dir, command.program_fd, -1});
}

std::expected<ProcessStat, int> read_process_stat(std::uint32_t pid) {
  namespace whole_file = desktop_core::util::whole_file;
  const auto text = whole_file::read("/proc/" + std::to_string(pid) + "/stat", whole_file::kSmallFileCap);
  if (!text) return std::unexpected(text.error().os_code().value_or(EIO));
  // The name in parentheses may hold anything, a ")" included: the fields begin after the last one.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(EINVAL);
  ProcessStat stat;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Counting starts at 3 because the process id and the name are fields 1 and 2: after "42 (a) b)
  // S 1" the first field read is "S", the state. Field 22 is the start time, and text that runs
  // out before it answers EINVAL.
  for (int index = 3;; ++index) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::unexpected(EINVAL);
    rest.remove_prefix(start);
    const std::string_view field = rest.substr(0, rest.find_first_of(" \n"));
    if (index == 3) stat.state = field.empty() ? '?' : field.front();
    if (index == 22) {
      const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), stat.start_ticks);
      if (error != std::errc() || end != field.data() + field.size()) return std::unexpected(EINVAL);
      return stat;
    }
    rest.remove_prefix(field.size());
  }
}

std::expected<std::uint64_t, int> process_creation_time(const StartedChild& child) {
  // The process id still belongs to this child as long as it is unreaped; even if it has ended
  // already, its stat entry can be read until then.
  const auto stat = read_process_stat(static_cast<std::uint32_t>(child.pid()));
  if (!stat) return std::unexpected(stat.error());
  return stat->start_ticks;
}

std::expected<std::string, desktop_core::util::io::IoError> system_directory_text() {
  return std::string(kSystemDirectory);
}

HeldFd::~HeldFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// The held descriptor that is still the uninstaller the candidate check identified; -1 for none.
int held_uninstaller(const cleanup::CleanupCandidate& candidate) {
  // The result is borrowed from the candidate and becomes invalid when its held handles are
  // cleared.
  if (!candidate.install.uninstaller_id) return -1;
  for (const auto& held : candidate.held) {
    const auto* file = dynamic_cast<const HeldFd*>(held.get());
    struct stat info {};
    if (file && ::fstat(file->fd(), &info) == 0 && S_ISREG(info.st_mode) &&
        file_identity(info.st_dev, info.st_ino) == *candidate.install.uninstaller_id) {
      return file->fd();
    }
  }
  return -1;
}

bool uninstaller_name_ok(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  // At least five characters means a name before the extension: "/a/u.EXE" passes, "/a/.exe" does
  // not. Without a slash, rfind gives npos, and adding 1 wraps to 0, so the whole text is the
  // name.
  return name.size() >= 5 && paths::ascii_iequal(name.substr(name.size() - 4), ".exe");
}

}  // namespace

UninstallRun run_uninstaller_bounded(cleanup::CleanupCandidate candidate, std::uint32_t limit_ms,
                                     cleanup::AttemptRecorder& recorder) {
  namespace kinds = cleanup::uninstall_run;
  constexpr auto kLaunchRefused = static_cast<std::uint32_t>(cleanup::run::CleanupCode::launch_refused);
  const auto refuse = [&] {
    candidate.held.clear();
    return UninstallRun{kinds::kNotStarted, kLaunchRefused};
  };
  const auto& install = candidate.install;
  if (install.scope != cleanup::run::InstallScope::user || candidate.held.size() != 2 || !install.uninstaller) {
    return refuse();
  }
  const std::string program = *install.uninstaller;
  if (!uninstaller_name_ok(program) || !rules::is_plain_path(program)) return refuse();
  // The checked argument text stands for the arguments: each option one argument, the directory option last.
  if (!rules::uninstall_args(install.dir_text)) return refuse();
  std::vector<std::string> args(desktop_core::updater::nsis::kUninstallOptions.begin(),
                                desktop_core::updater::nsis::kUninstallOptions.end());
  args.push_back(std::string(desktop_core::updater::nsis::kUninstallDirOption) + install.dir_text);
  const auto system_dir = system_directory_text();
  if (!system_dir || !rules::is_plain_path(*system_dir)) return refuse();
  // Nothing keeps the file from being replaced under its name here: the run starts the descriptor held since the
  // check, once it is seen to be that file still.
  const int program_fd = held_uninstaller(candidate);
  if (program_fd < 0) return refuse();
  // Recorded before the start, still without a process id, so that no uninstaller runs without a
  // record; when the recorder answers 0, nothing is started.
  if (recorder.record(cleanup::run::RunningAttempt{}) == 0) return refuse();

  auto child = spawn_quiet({program, args, *system_dir, program_fd});
  // The held handles must stay open until here, because the child executes the program through one
  // of them.
  candidate.held.clear();
  if (!child) return UninstallRun{kinds::kNotStarted, kLaunchRefused};
  // The second record adds the process id and start time. Its result is ignored, since the
  // uninstaller is already running.
  if (const auto created = process_creation_time(*child)) {
    (void)recorder.record(cleanup::run::RunningAttempt{static_cast<std::uint32_t>(child->pid()),
                                                       static_cast<std::int64_t>(*created), false});
  }
  const auto end = child->wait_for(std::chrono::milliseconds(limit_ms));
  if (!end) return UninstallRun{kinds::kWaitFailed, 0};
  // Returning drops the child object, which leaves the uninstaller running and hands its pidfd to
  // the waiter.
  if (!*end) return UninstallRun{kinds::kStillRunning, 0};
  if (!(*end)->exited) return UninstallRun{kinds::kEndedWithoutCode, 0};
  return UninstallRun{kinds::kEnded, static_cast<std::uint32_t>((*end)->code)};
}

namespace bounded {

namespace {

// The reader thread: the first kOutputCap bytes, or fewer up to the end of the stream or a read error; the read
// end is closed before they are sent, so that further writes of the child fail.
void read_capped(UniqueFd pipe, std::promise<std::string> sender) {
  std::string bytes(kOutputCap, '\0');
  std::size_t got = 0;
  // A child that writes more than the cap is not left blocked on a full pipe: once the read end
  // closes, its next write raises SIGPIPE, which by default ends it and gives exit code 141.
  while (got < kOutputCap) {
    const ssize_t n = ::read(pipe.get(), bytes.data() + got, kOutputCap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  pipe.reset();
  sender.set_value(std::move(bytes));
}

// A child ended by signal 9 gives 128 + 9 = 137, the form a shell reports.
std::uint32_t exit_code_of(const ChildEnd& end) {
  return static_cast<std::uint32_t>(end.exited ? end.code : 128 + end.code);
}

std::optional<RunOutput> stop(StartedChild& child) {
  (void)child.kill();
  (void)child.wait_for(kKillWait);
  return std::nullopt;
}

}  // namespace

std::optional<RunOutput> run_bounded(const Command& command, std::chrono::nanoseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  const auto now = std::chrono::steady_clock::now();
  // A limit too large to add to the clock is capped at its last time point, because the sum would
  // overflow.
  const auto deadline = limit >= std::chrono::steady_clock::time_point::max() - now
                            ? std::chrono::steady_clock::time_point::max()
                            : now + limit;
  auto child = spawn_child({command.program, command.args, nullptr, -1, write_end.get()});
  // Closed whether or not the start worked: while this process holds a write end, the reader would
  // never see the end of the stream.
  write_end.reset();
  if (!child) return std::nullopt;

  std::promise<std::string> sender;
  // The future must be taken before the promise moves into the thread. The two share only the
  // promise's state, so the reader may outlive this call.
  auto receiver = sender.get_future();
  try {
    std::thread(read_capped, std::move(read_end), std::move(sender)).detach();
  } catch (...) {
    return stop(*child);
  }
  // The first look does not wait, so a child that has already ended is answered at once, even with
  // a limit of zero.
  std::chrono::nanoseconds pause{0};
  for (;;) {
    const auto end = child->wait_for(pause);
    if (!end) break;
    if (*end) {
      std::string output;
      // When the grace passes, the output stays empty but the exit code is still answered; the
      // detached reader goes on until its stream ends or the cap is reached.
      if (receiver.wait_for(kReaderGrace) == std::future_status::ready) output = receiver.get();
      return RunOutput{std::move(output), exit_code_of(**end)};
    }
    const auto at = std::chrono::steady_clock::now();
    if (at >= deadline) break;
    // The pause never passes the deadline: with 3 ms left it is 3 ms, with 200 ms left it is 10
    // ms. A child's end cuts it short.
    pause = std::min<std::chrono::nanoseconds>(deadline - at, kPollStep);
  }
  return stop(*child);
}

}  // namespace bounded

}  // namespace velquarin_desktop_lib::import_env
