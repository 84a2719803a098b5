#pragma once

// The child programs that the import environment starts, and how long it waits for them: the bounded run of a
// short command whose output it reads, and the older build's uninstaller, started silently and waited for up to a
// limit. Both block the calling thread.
//
// A child is started directly (never through a shell) with the shell's environment, an empty signal mask and
// SIGPIPE at its default, its standard input and error on /dev/null, and no descriptor of this process beyond its
// standard three; every descriptor opened here is close-on-exec. A child that outlives the wait for it is reaped
// by a detached waiter on its pidfd once it ends: none is left a zombie.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/app/electron_cleanup/cleanup_port.hpp"
#include "core/util/io.hpp"

namespace velquarin_desktop_lib::import_env {

// How a child ended.
struct ChildEnd {
  bool exited = false;  // it called exit: `code` is its exit status; else a signal ended it: `code` is the signal
  int code = 0;
  friend bool operator==(const ChildEnd&, const ChildEnd&) = default;
};

// A started child, owned: its process id and a pidfd. Move-only; used by one thread at a time. Dropped before it
// was reaped, it is handed to a detached waiter that reaps it when it ends; it is not ended by the drop.
class StartedChild {
 public:
  StartedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  StartedChild(StartedChild&& other) noexcept;
  StartedChild& operator=(StartedChild&& other) noexcept;
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild();

  pid_t pid() const { return pid_; }
  // Waits at most `bound` (zero: only asks) for the child's end. Its end reaps it (a second call answers the same
  // end); none while it runs; the system's error when the question fails.
  std::expected<std::optional<ChildEnd>, std::error_code> wait_for(std::chrono::nanoseconds bound);
  // Sends SIGKILL through the pidfd; a child that has ended already is no error.
  std::error_code kill();

 private:
  // Closes the pidfd of a reaped child, or hands an unreaped one to the waiter.
  void release();
  void hand_to_waiter();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool killed_ = false;
  std::optional<ChildEnd> end_;
};

// What spawn_quiet starts.
struct QuietCommand {
  std::string program;            // the executable's path, also the child's argv[0]
  std::vector<std::string> args;  // each one argument, in order, after argv[0]
  std::string working_dir;        // the child's working directory
  // When not -1, the open descriptor of the program: the child runs that very file (execveat with AT_EMPTY_PATH),
  // whatever `program` names by the time it starts. Borrowed.
  int program_fd = -1;
};

// Starts the command with standard input, output and error on /dev/null; the child, or the system's error
// (the exec's own when the program could not be run).
std::expected<StartedChild, std::error_code> spawn_quiet(const QuietCommand& command);

// The fields of /proc/<pid>/stat that the checks read.
struct ProcessStat {
  char state = '?';              // R, S, D, Z, ...
  std::uint64_t start_ticks = 0;  // when it started, in clock ticks since boot
};
// The process's stat fields; the system's error code (ENOENT for no such process), EINVAL for text that does not
// read.
std::expected<ProcessStat, int> read_process_stat(std::uint32_t pid);

// The child's creation time as this machine records it: its start in clock ticks since boot (not a FILETIME). The
// clean-up compares it only with another reading of the same kind. The system's error code when it cannot be read.
std::expected<std::uint64_t, int> process_creation_time(const StartedChild& child);

// The system directory: the working directory of the uninstaller. Fixed here: an absolute path of plain names.
inline constexpr std::string_view kSystemDirectory = "/usr/bin";
std::expected<std::string, desktop_core::util::io::IoError> system_directory_text();

// The open descriptor of a file that a clean-up candidate holds; closed when dropped.
class HeldFd final : public desktop_core::app::electron_cleanup::HeldHandle {
 public:
  explicit HeldFd(int fd) : fd_(fd) {}
  ~HeldFd() override;
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

using UninstallRun = desktop_core::app::electron_cleanup::UninstallRun;

// Starts the old build's uninstaller silently and waits for it at most `limit_ms`. The candidate is consumed: its held handles are closed right after the start attempt, and in every
// refusal before it. A refusal, or a start that fails, answers kind 3 with launch_refused and starts nothing; the
// recorder is called before the start (a 0 refuses) and, when the creation time reads, once after it. The
// uninstaller is started from its held descriptor (its identity checked again first) with the arguments
// "/S", "/KEEP_APP_DATA", "/currentuser", "--keep-shortcuts" and "_?=<directory>", in the system directory.
// At the limit it is left running (kind 2) and reaped once it ends.
UninstallRun run_uninstaller_bounded(desktop_core::app::electron_cleanup::CleanupCandidate candidate,
                                     std::uint32_t limit_ms,
                                     desktop_core::app::electron_cleanup::AttemptRecorder& recorder);

namespace bounded {

// What the bounded run starts: the program (its path, also argv[0]) and its arguments.
struct Command {
  std::string program;
  std::vector<std::string> args;
};

struct RunOutput {
  std::string output;  // what the child wrote to its standard output, at most kOutputCap bytes
  std::uint32_t exit_code = 0;  // its exit status; 128 + the signal for a child that a signal ended
  friend bool operator==(const RunOutput&, const RunOutput&) = default;
};

inline constexpr std::size_t kOutputCap = 65536;
// How long the answer waits for the reader's bytes once the child has ended.
inline constexpr std::chrono::milliseconds kReaderGrace{500};
// The longest pause between two looks at the child.
inline constexpr std::chrono::milliseconds kPollStep{10};
// How long the run waits for a child it has killed before the detached waiter takes it over.
inline constexpr std::chrono::seconds kKillWait{5};

// Runs the command with its standard output on a pipe that a reader thread of its own reads up to kOutputCap
// bytes, and answers its output and exit code when it ends within `limit` (measured from before its start). None
// when it cannot start, the reader thread cannot start, the question after its end fails, or the limit passes:
// the child is then killed (SIGKILL) and reaped, waited for at most kKillWait and after that by a detached waiter.
// A child still holding the pipe open through another process leaves the output empty after kReaderGrace.
std::optional<RunOutput> run_bounded(const Command& command, std::chrono::nanoseconds limit);

}  // namespace bounded

}  // namespace velquarin_desktop_lib::import_env
