#pragma once

// The worker probe: runs this build's worker once in probe mode, in a directory of its own and without the auth
// token, reads its single probe-result, waits for it to end cleanly, removes the directory and answers the list
// of checks or one failure. It shares nothing with the supervisor and may run beside the normal worker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/ipc/messages.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/oneshot.hpp"
#include "core/util/io.hpp"
#include "core/worker/process.hpp"
#include "core/worker/process_port.hpp"
#include "core/worker/spawn_error.hpp"

namespace desktop_core::worker::probe {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::probe";
inline constexpr std::string_view kImportTarget = "import";
inline constexpr std::string_view kBufferFileName = "analytics-buffer.json";

inline constexpr std::chrono::seconds kExchangeLimit{30};
inline constexpr std::chrono::seconds kHelloLimit{10};
inline constexpr std::chrono::seconds kExitLimit{3};         // after the end of output, and after a kill
inline constexpr std::chrono::seconds kOutputEndLimit{1};    // after the exit

using ProbeCheck = ipc::messages::ProbeCheck;

class ProbeFailure {
 public:
  enum class Kind : std::uint8_t { spawn, handshake, no_result, bad_exit, timeout };

  static ProbeFailure spawn(process::SpawnError error) { return ProbeFailure(Kind::spawn, static_cast<std::uint8_t>(error), {}); }
  static ProbeFailure handshake(std::uint8_t hello_error) { return ProbeFailure(Kind::handshake, hello_error, {}); }
  static ProbeFailure no_result() { return ProbeFailure(Kind::no_result, 0, {}); }
  static ProbeFailure bad_exit(std::optional<std::uint32_t> code) { return ProbeFailure(Kind::bad_exit, 0, code); }
  static ProbeFailure timeout() { return ProbeFailure(Kind::timeout, 0, {}); }

  Kind kind() const { return kind_; }
  // spawn: the spawn error.
  process::SpawnError spawn_error() const { return static_cast<process::SpawnError>(byte_); }
  // handshake: the hello error byte.
  std::uint8_t hello_error() const { return byte_; }
  // bad_exit: the exit code, none when unknown.
  std::optional<std::uint32_t> exit_code() const { return code_; }

  // "spawn", "handshake", "no_result", "bad_exit", "timeout".
  std::string_view code_name() const;
  // "probe worker could not be started", ...
  std::string_view display() const;

  friend bool operator==(const ProbeFailure&, const ProbeFailure&) = default;

 private:
  ProbeFailure(Kind kind, std::uint8_t byte, std::optional<std::uint32_t> code) : kind_(kind), byte_(byte), code_(code) {}
  Kind kind_;
  std::uint8_t byte_;
  std::optional<std::uint32_t> code_;
};

using ProbeOutcome = std::expected<std::vector<ProbeCheck>, ProbeFailure>;

// What the probe needs of this build and of the process: the shell's wiring fills it once.
struct ProbeContext {
  std::optional<process::WorkerLaunch> launch;  // none in a build without a worker
  process::WorkerEnvConfig settings;            // the worker settings of the normal run
  std::shared_ptr<process_port::ProcessPort> processes;
  std::shared_ptr<rt::Clock> clock;
  rt::BlockingPool* blocking = nullptr;  // the runtime's; outlives every probe
  // The process environment, taken at each probe.
  std::function<process::CapturedEnv()> capture_env = [] { return process::capture_env(); };
};

// Removes the probe directory and everything in it. WARN "probe directory was not removed" (kind) on failure.
std::expected<void, util::io::IoError> remove_probe_dir(const std::filesystem::path& path);

// Holds the probe directory from its creation until the probe removes it. Dropped while it still holds the path
// (the probe was dropped), it kills the probe worker it was given, waits up to kExitLimit for that worker's exit
// so that nothing still uses the directory, and then removes it on the blocking pool, without holding up the
// drop. Without an executor it removes the directory at once.
class ProbeDirGuard {
 public:
  ProbeDirGuard(std::filesystem::path path, boost::asio::any_io_executor executor, std::shared_ptr<rt::Clock> clock,
                rt::BlockingPool* blocking);
  ~ProbeDirGuard();
  ProbeDirGuard(const ProbeDirGuard&) = delete;
  ProbeDirGuard& operator=(const ProbeDirGuard&) = delete;

  // The worker that runs in the directory: its kill token and exit report, which the probe reads through
  // exit().
  void hold_worker(rt::CancelToken kill, rt::OneShotReceiver<process::WorkerExit> exit);
  rt::OneShotReceiver<process::WorkerExit>* exit() { return exit_ ? &*exit_ : nullptr; }
  const std::filesystem::path& path() const { return path_; }
  // The probe removed the directory itself (or failed to): nothing left to do.
  void let_go() { held_ = false; }

 private:
  std::filesystem::path path_;
  bool held_ = true;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<rt::Clock> clock_;
  rt::BlockingPool* blocking_;
  std::optional<rt::CancelToken> kill_;
  std::optional<rt::OneShotReceiver<process::WorkerExit>> exit_;
};

// A running probe worker as the exchange sees it. Used by one task.
struct ProbeWorker {
  rt::CancelToken kill;
  rt::OneShotReceiver<process::WorkerExit>* exit = nullptr;  // the guard's
  std::shared_ptr<rt::Clock> clock;
  bool exit_known = false;
  process::WorkerExit exit_status;  // once known; unknown when the report never came
  // Killed and not reaped in time: later waits answer at once, with an unknown exit.
  bool abandoned = false;

  // Waits until `deadline` for the exit report; answers whether the exit is known.
  boost::asio::awaitable<bool> wait_exit(rt::Instant deadline);
};

struct Reaped {
  bool killed = false;
  process::WorkerExit exit;
};

// Waits for a probe worker whose output has ended, killing it when it does not exit within kExitLimit.
boost::asio::awaitable<Reaped> reap_probe_worker(ProbeWorker& worker);

// The exchange with a running probe worker: hello, the probe-result, the end of the worker.
boost::asio::awaitable<ProbeOutcome> run_probe(ipc::transport::Transport& transport, ipc::reader::InboxConsumer& inbox,
                                               ProbeWorker& worker);

// The probe: `probe_dir` is absolute, must not exist yet, and its parent must. Runs on the caller's executor with
// its own copy of the context; the caller may drop it at any await.
boost::asio::awaitable<ProbeOutcome> probe_worker(ProbeContext context, std::filesystem::path probe_dir);

}  // namespace desktop_core::worker::probe
