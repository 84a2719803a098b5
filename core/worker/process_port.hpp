#pragma once

// The operating system's process services that the worker launch needs: create a process with three new pipes on
// its standard streams, an explicit environment and a working directory; tie it to a job that takes everything
// the process started down with it; kill it; learn how it ended. The Linux implementation is process_linux.hpp;
// tests plug in fakes (tests/support/fake_process.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ipc/port.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::worker::process_port {

namespace asio = boost::asio;

// CREATE_NO_WINDOW: the worker never gets a console window. Has no meaning on Linux.
inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;

// What to start. Holds the worker's secrets (its environment): never log it.
struct SpawnRequest {
  std::filesystem::path program;  // absolute; started as is, without a search
  std::vector<std::string> args;  // after the program name, one argument each
  std::vector<std::string> env;   // "NAME=VALUE": the child's whole environment, in this order
  std::filesystem::path cwd;
  std::uint32_t creation_flags = kCreateNoWindow;
};

// How a process ended, as the system tells it.
struct RawExit {
  enum class How : std::uint8_t { exited, signalled };
  How how = How::exited;
  int value = 0;  // the exit code, or the signal number
};

// One started process. Owned by one task (the watcher); not thread-safe.
class Child {
 public:
  // Kill-on-drop: a process that has not been reaped yet is killed, and reaped.
  virtual ~Child() = default;

  // The parent's pipe ends, each handed out once; null when the end is missing or was taken already.
  virtual std::unique_ptr<ipc::port::ByteSink> take_stdin() = 0;
  virtual std::unique_ptr<ipc::port::ByteSource> take_stdout() = 0;
  virtual std::unique_ptr<ipc::port::ByteSource> take_stderr() = 0;

  // The system's process id.
  virtual int pid() const = 0;

  // Ends the process at once (SIGKILL; TerminateProcess with code 1). A process that has ended already counts
  // as killed. Answers the system's error when the kill was not delivered.
  virtual std::error_code kill() = 0;

  // Ready once the process has ended; consumes nothing, so it may lose a select and be awaited again.
  virtual asio::awaitable<rt::WaitStatus> exited() = 0;

  // After exited(): how it ended, or why that cannot be read. The process stays reserved (not reaped) until the
  // Child is destroyed, so its ids cannot be taken by another process meanwhile.
  virtual std::expected<RawExit, std::error_code> exit_status() = 0;
};

// A job: closing it (destroying the object) ends every process still in it, grandchildren included.
class Job {
 public:
  virtual ~Job() = default;
};

class ProcessPort {
 public:
  virtual ~ProcessPort() = default;

  // Creates the process with three new pipes; the child's ends are on 0, 1 and 2 and no other descriptor of
  // this process reaches it. The parent's ends are bound to `executor`. Answers the system's error (not found,
  // permission denied, ...) when the program could not be started.
  virtual std::expected<std::unique_ptr<Child>, std::error_code> spawn(const asio::any_io_executor& executor,
                                                                        const SpawnRequest& request) = 0;

  // An empty job.
  virtual std::expected<std::unique_ptr<Job>, std::error_code> create_job() = 0;
  // Puts the child (and whatever it starts from now on) into the job.
  virtual std::error_code assign(Job& job, Child& child) = 0;
};

}  // namespace desktop_core::worker::process_port
