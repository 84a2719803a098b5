#pragma once

// The worker launch: finding the program, checking the launch description, the worker's environment, starting the
// process with three pipes and a job, and the watcher that delivers a kill and reports the exit.
//
// The worker's environment and command line hold secrets (the auth token, the analytics secret): none of the
// types here can be printed, and nothing here logs them.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ipc/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/oneshot.hpp"
#include "core/util/secret.hpp"
#include "core/worker/process_port.hpp"
#include "core/worker/spawn_error.hpp"

namespace desktop_core::worker::process {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::process";
inline constexpr std::string_view kWorkerFileName = "velquarin-worker.exe";
inline constexpr std::uint16_t kWorkerPort = 18900;

// The launch description: built once at start and reused for every start.
struct WorkerLaunch {
  std::filesystem::path program;               // absolute
  std::optional<std::filesystem::path> entry;  // absolute; absent for the packaged worker
  std::vector<std::string> args;               // after the entry
  std::filesystem::path cwd;                   // absolute

  bool operator==(const WorkerLaunch&) const = default;
};

// The few host variables the worker sees, read once from this process's environment.
class CapturedEnv {
 public:
  enum Slot : std::size_t {
    log_level,
    path,
    system_root,
    temp,
    tmp,
    user_profile,
    app_data,
    local_app_data,
    home,
    dev_extension_ids,
  };
  static constexpr std::size_t kSlots = 10;
  // The names as matched (any ASCII case) and, for the first nine, as the worker is given them.
  static constexpr std::array<std::string_view, kSlots> kMatched = {
      "LOG_LEVEL", "PATH", "SYSTEMROOT", "TEMP", "TMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "HOME",
      "VELQUARIN_DEV_EXTENSION_IDS"};
  static constexpr std::array<std::string_view, kSlots> kGiven = {
      "LOG_LEVEL", "PATH", "SystemRoot", "TEMP", "TMP", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "HOME",
      "VELQUARIN_DEV_EXTENSION_IDS"};

  // Exactly as the environment holds it (not necessarily UTF-8); none when absent, empty when set to "".
  const std::optional<std::string>& get(Slot slot) const { return values_[slot]; }
  void set(Slot slot, std::optional<std::string> value) { values_[slot] = std::move(value); }

  bool operator==(const CapturedEnv&) const = default;

 private:
  std::array<std::optional<std::string>, kSlots> values_;
};

// Walks NAME=VALUE entries in order: names matched by exact length, then without regard to ASCII case; the first
// occurrence wins; a name that is not UTF-8, or an entry without '=', is skipped.
CapturedEnv capture_env_from(std::span<const std::string_view> entries);
// The same over this process's environment, taken once. Never fails.
CapturedEnv capture_env();

// The values the worker's environment is built from.
struct WorkerEnvConfig {
  std::optional<util::secret::SecretBytes> ws_auth_token;
  std::string analytics_endpoint;
  util::secret::SecretBytes analytics_app_secret;
  std::optional<std::string> analytics_device_id;
  std::filesystem::path run_buffer_path;
  std::filesystem::path probe_buffer_path;
  std::string app_version;
  CapturedEnv captured_env;
  // The locked extension-origin values. Only the compiled build flavour may clear it (kReleaseBuild below),
  // never a run-time input: the other form lets the host's environment decide which extensions may talk to the
  // worker.
  bool release_build = true;
};

// Whether this build is the release flavour, for WorkerEnvConfig::release_build.
bool compiled_release_build();

// The ordered environment of one worker, and the auth token that travels beside it (set last). Move-only;
// never printed.
class WorkerEnv {
 public:
  struct Pair {
    std::string_view name;  // static text
    std::string value;
  };
  WorkerEnv() = default;
  WorkerEnv(WorkerEnv&&) noexcept = default;
  WorkerEnv& operator=(WorkerEnv&&) noexcept = default;
  WorkerEnv(const WorkerEnv&) = delete;
  WorkerEnv& operator=(const WorkerEnv&) = delete;

  const std::vector<Pair>& pairs() const { return pairs_; }
  const std::optional<util::secret::SecretBytes>& auth_token() const { return token_; }
  // The value of `name` among the pairs, or null.
  const std::string* find(std::string_view name) const;

  void push(std::string_view name, std::string value) { pairs_.push_back({name, std::move(value)}); }
  void set_token(std::optional<util::secret::SecretBytes> token) { token_ = std::move(token); }

 private:
  std::vector<Pair> pairs_;
  std::optional<util::secret::SecretBytes> token_;
};

WorkerEnv worker_env(const WorkerEnvConfig& config, const std::optional<std::string>& device_id,
                     bool analytics_enabled, const std::filesystem::path& buffer_path);
// The device id when known, analytics on, the run buffer path, and the token.
WorkerEnv worker_env_for_run(const WorkerEnvConfig& config);
// No device id, analytics off, the probe buffer path, no token.
WorkerEnv worker_env_for_probe(const WorkerEnvConfig& config);

// The two file-system operations that locating the worker needs.
class FileSystemPort {
 public:
  virtual ~FileSystemPort() = default;
  // The path's final form, links followed; none when it cannot be resolved.
  virtual std::optional<std::filesystem::path> resolve(const std::filesystem::path& path) = 0;
  // Exists, and is neither a directory nor a symbolic link.
  virtual bool is_plain_file(const std::filesystem::path& path) = 0;
};
// realpath and lstat.
FileSystemPort& real_file_system();

// The packaged worker next to the running executable, or none.
std::optional<WorkerLaunch> locate_worker(const std::filesystem::path& executable_path, std::string_view file_name,
                                          FileSystemPort& fs);

enum class CommandCheck : std::uint8_t { accepted, refused };
CommandCheck check_worker_command(const WorkerLaunch& launch);

// The entry file (or, without one, the program file) can be read: any metadata read that succeeds counts.
bool entry_exists(const WorkerLaunch& launch);

// The process description, not started: the cleared environment with the pairs in order and WS_AUTH_TOKEN last.
process_port::SpawnRequest worker_command(const WorkerLaunch& launch, const WorkerEnv& env);

// How a worker ended: its exit code, or unknown (the status could not be read, a signal other than our kill
// ended it, or the watcher ended without sending).
struct WorkerExit {
  std::optional<std::uint32_t> code;
  bool operator==(const WorkerExit&) const = default;
};
// "code N" or "unknown".
std::string describe(const WorkerExit& exit);

// What a successful spawn hands out. The pipe ends go to their one consumer each.
struct WorkerProcess {
  // Named apart from the C streams, which some C libraries define as macros.
  std::unique_ptr<ipc::port::ByteSink> stdin_pipe;
  std::unique_ptr<ipc::port::ByteSource> stdout_pipe;
  std::unique_ptr<ipc::port::ByteSource> stderr_pipe;
  // Cancelling it asks the watcher to kill the process; any number of times, from any thread.
  rt::CancelToken kill;
  // The one exit report. Dropping it while the worker runs kills the worker.
  rt::OneShotReceiver<WorkerExit> exit;
  // The system's process id, for diagnostics and tests.
  int pid = -1;
};

// Starts the worker on `executor` (the runtime's): the command check, the process, its job and its watcher task.
// A refused launch is not logged here (the caller logs it). Call it on a runtime thread, never on a blocking-pool
// or other short-lived thread: on Linux the worker is killed when the thread that started it ends.
std::expected<WorkerProcess, SpawnError> spawn_worker(const boost::asio::any_io_executor& executor,
                                                      const WorkerLaunch& launch, WorkerEnv env,
                                                      process_port::ProcessPort& port);

// The exit status as the watcher reports it. Killed by our own kill gives 1, as TerminateProcess(1) does.
WorkerExit read_exit_status(const std::expected<process_port::RawExit, std::error_code>& status, bool killed_by_us);

// The watcher task: waits for the exit, a kill request or the receiver's drop (in that order of preference),
// kills when asked, closes the job after the exit, reports the exit once.
boost::asio::awaitable<void> watch_process(std::unique_ptr<process_port::Child> child,
                                           std::unique_ptr<process_port::Job> job, rt::CancelToken kill,
                                           rt::OneShotSender<WorkerExit> exit);

}  // namespace desktop_core::worker::process
