#pragma once

// The worker supervisor: owns the worker for the life of the app. One lock-protected state record (status, error
// code, crash count, generation counter, queued start, hook queue), the status, session count and presence
// watches, and the link slot of the current generation. Every start opens a generation: one process with its own
// transport, driven by one generation task (generation.hpp). Starts are start.hpp, stops stop.hpp, the end of a
// generation and the restart policy exit.hpp.
//
// Locks: the state lock may be held while the link lock is taken, never the reverse; neither is held across an
// await or while a hook runs. Every change of the status, the error code or the hook queue is released through
// release_and_run_hooks, which runs the queued hooks one at a time, outside the lock, each under the panic guard.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ipc/messages.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/worker/log.hpp"
#include "core/worker/process.hpp"
#include "core/worker/process_port.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::store::config_store {
class ConfigStore;
}

namespace desktop_core::worker::supervisor {

namespace port {
class PortProbe;
}

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor";

// "running", "stopped", "error".
constexpr std::string_view status_name(WorkerStatus status) {
  switch (status) {
    case WorkerStatus::running: return "running";
    case WorkerStatus::stopped: return "stopped";
    case WorkerStatus::error: return "error";
  }
  return "error";
}

// One queued hook event: a kind and two argument bytes.
struct HookEvent {
  enum class Kind : std::uint8_t { status = 0, error = 1, presence = 2, sessions_ended = 3, setup_progress = 4,
                                   empty = 255 };
  Kind kind = Kind::empty;
  std::uint8_t first = 0;
  std::uint8_t second = 0;

  static HookEvent status_of(WorkerStatus s, WorkerErrorCode code) {
    return {Kind::status, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(code)};
  }
  static HookEvent error_of(WorkerErrorCode code) { return {Kind::error, static_cast<std::uint8_t>(code), 0}; }
  friend bool operator==(const HookEvent&, const HookEvent&) = default;
};

// The name a hook is logged by when it panics: "status", "error", "presence", "sessions_ended",
// "setup_progress".
std::string_view hook_name(HookEvent::Kind kind);

// The phase of the link slot.
enum class LinkPhase : std::uint8_t { spawned = 0, greeting = 1, open = 2, shutdown_asked = 3, none = 255 };

// A start guard: answers true when a start must stand down. Must not call into the supervisor.
using StartGuard = std::shared_ptr<const std::function<bool()>>;

// The admitted start of a generation, until its port check is done.
struct PendingStart {
  rt::CancelToken token;  // the generation's, a child of the root
  std::uint64_t generation = 0;
  std::optional<log::ServerLog> log;  // none: the worker runs with its log off
};

// The spawned process of the current generation.
struct ProcessRecord {
  rt::CancelToken token;  // cancelled by a stop
  // 0, then 1 when the generation's process record is ended (end_link); the sender goes with the record.
  std::shared_ptr<rt::WatchSender<std::uint8_t>> ended;
  std::uint64_t generation = 0;
};

// The stop that runs.
struct StopRecord {
  std::shared_ptr<rt::WatchSender<std::uint8_t>> handle;  // the StopHandle's sender
  std::uint64_t id = 0;
};

// Guarded by the supervisor's state lock.
struct SupervisorState {
  std::deque<HookEvent> hook_queue;
  std::shared_ptr<const WorkerHooks> hooks = std::make_shared<const WorkerHooks>();
  // One per spawned generation: 0 until its generation task has finished (it, or its guard, sends 1).
  std::vector<rt::WatchReceiver<std::uint64_t>> completions;
  std::uint64_t generation = 0;
  std::optional<PendingStart> pending_start;
  std::optional<ProcessRecord> process;
  std::optional<StopRecord> stop;
  std::uint64_t stop_counter = 0;
  std::optional<rt::CancelToken> pending_restart;
  std::optional<rt::CancelToken> stability;
  StartGuard start_guard;
  std::uint32_t crash_count = 0;
  bool port_in_use = false;
  bool stop_requested = false;
  bool draining = false;
  bool reset_presence = false;
  WorkerStatus status = WorkerStatus::stopped;
  // A start asked for during a stop: whether it came from the app.
  std::optional<bool> queued_start;
  WorkerErrorCode error_code = WorkerErrorCode::none;

  // Running or stopped clear the error code; error keeps it. A change queues a status event.
  void set_status(WorkerStatus next);
  // Stores the code; an error event when the status is error already, else the status becomes error.
  void set_error(WorkerErrorCode code);
  void queue(HookEvent event) { hook_queue.push_back(event); }
  // Spawns wait until the lock is released (release_and_run_hooks): a task may start on the spawning thread
  // at once, and would then take this lock again.
  std::vector<std::move_only_function<void()>> deferred;
  void defer(std::move_only_function<void()> spawn) { deferred.push_back(std::move(spawn)); }
  // Drops the completion signals whose generation has finished.
  void prune_completions();
};

// Guarded by the link lock.
struct WorkerLink {
  std::shared_ptr<ipc::transport::Transport> transport;
  std::uint64_t generation = 0;
  LinkPhase phase = LinkPhase::none;
};

// What a supervisor is built from.
struct SupervisorConfig {
  rt::Executor executor;                  // the runtime's; tasks and the worker's spawn run on it
  rt::BlockingPool* blocking = nullptr;   // the runtime's; outlives the supervisor
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  process::WorkerLaunch launch;
  process::WorkerEnvConfig env;
  std::shared_ptr<process_port::ProcessPort> processes;  // none: this machine's own
  std::filesystem::path logs_dir;  // where server.log lives
  // The store of the setup progress; none: reports are not stored.
  std::shared_ptr<store::config_store::ConfigStore> config;
  // The port check; none: the default check of 127.0.0.1:18900.
  std::shared_ptr<port::PortProbe> port_probe;
};

// Shared (std::shared_ptr) by the assembly, the wiring, each generation task and each timer.
class Supervisor final : public log::PortInUseMark, public std::enable_shared_from_this<Supervisor> {
 public:
  using StateLock = std::unique_lock<std::mutex>;

  static std::shared_ptr<Supervisor> create(SupervisorConfig config);
  // Cancels the root token: pending timers and checks end, running generations stop their worker.
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  StateLock lock_state() const { return StateLock(state_lock_); }
  // The state; only with the lock held.
  SupervisorState& state(const StateLock&) { return state_; }
  std::unique_lock<std::mutex> lock_link() const { return std::unique_lock<std::mutex>(link_lock_); }
  WorkerLink& link(const std::unique_lock<std::mutex>&) { return link_; }

  // The only release of the state lock after a change: resets the presence when asked, publishes the status pair
  // when it changed, unlocks, then runs the queued hooks unless another caller is running them already.
  void release_and_run_hooks(StateLock lock);

  // Replaces the hooks / the start guard; the previous one is dropped after the lock is released.
  void set_hooks(WorkerHooks hooks);
  void set_start_guard(StartGuard guard);

  // Read without the state lock.
  rt::WatchReceiver<StatusPair> subscribe_status() const { return status_tx_.subscribe(); }
  StatusPair status() const { return status_tx_.get(); }
  rt::WatchReceiver<std::uint32_t> subscribe_sessions() const { return sessions_tx_.subscribe(); }
  rt::WatchReceiver<std::optional<ipc::messages::Presence>> subscribe_presence() const {
    return presence_tx_.subscribe();
  }
  std::optional<ipc::messages::Presence> presence() const { return presence_tx_.get(); }

  // The copy task's port-in-use mark: set while no stop was asked for and `generation` is the newest.
  void mark_port_in_use(std::uint64_t generation) override;

  // Under the link lock: publishes a presence report of the live generation.
  void publish_presence(ipc::messages::Presence report);
  // Under the link lock (taken by the caller): zero sessions, no presence; answers whether anything changed.
  bool reset_presence_locked();

  const SupervisorConfig& config() const { return config_; }
  const rt::CancelToken& root() const { return root_; }
  port::PortProbe& port_probe() const { return *port_probe_; }
  // Set once a setup-progress merge found nothing to change.
  std::atomic<bool>& setup_recorded() { return setup_recorded_; }

 private:
  explicit Supervisor(SupervisorConfig config);

  const SupervisorConfig config_;
  rt::WatchSender<StatusPair> status_tx_;
  rt::WatchSender<std::uint32_t> sessions_tx_;
  rt::WatchSender<std::optional<ipc::messages::Presence>> presence_tx_;
  const rt::CancelToken root_;
  std::shared_ptr<port::PortProbe> port_probe_;
  std::atomic<bool> setup_recorded_{false};

  mutable std::mutex state_lock_;
  SupervisorState state_;  // guarded by state_lock_
  mutable std::mutex link_lock_;
  WorkerLink link_;  // guarded by link_lock_
};

// The end of a generation in the state: takes the process record when it is `generation`'s (its "ended" watch
// reads 1), clears the link slot of that generation, and for a current generation resets the presence and
// cancels the stability timer. Answers whether the generation was still current.
bool end_link(Supervisor& supervisor, const Supervisor::StateLock& lock, std::uint64_t generation);

}  // namespace desktop_core::worker::supervisor
