#pragma once

// The worker slot through which the core reaches the worker supervisor, the two stand-in forms used when no worker
// is built in this process, and the two ports over the slot: the app's worker control and the core's worker port.
// The supervisor implements SupervisorPort.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/messages.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/store/config_store.hpp"
#include "core/util/secret.hpp"
#include "core/worker/worker_status.hpp"

namespace desktop_core::app::assembly {

namespace sv = worker::supervisor;

class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  // Requests a stop, or joins the one that runs, and answers a receiver of its stop handle (0 while the stop
  // runs, 1 when it has finished; the senders go when it has finished). Never waits.
  virtual rt::WatchReceiver<std::uint8_t> queue_shutdown() = 0;
  // Starts the worker as asked by the application, without a restart token; answers the supervisor's boolean.
  virtual bool start_from_app() = 0;
  // The status watch's pair, read under the watch's read lock only (never the supervisor's state lock).
  virtual sv::StatusPair status() const { return {}; }
  // The session count watch's value, read the same way.
  virtual std::uint32_t active_sessions() const { return 0; }
  // The presence watch's report (none before the first), read the same way.
  virtual std::optional<ipc::messages::Presence> presence() const { return std::nullopt; }
  // The supervisor's port-in-use flag, read under the supervisor state's lock.
  virtual bool port_in_use() const { return false; }
  // Installs the worker event hooks; called once, before the first start.
  virtual void set_hooks(sv::WorkerHooks /*hooks*/) {}
  // Installs the closing test that the supervisor asks before it restarts or reports.
  virtual void set_sink(std::function<bool()> /*closing*/) {}
};

enum class WorkerSlotForm : std::uint8_t {
  Supervisor,     // the supervisor of this process
  NoWorkerBuilt,  // no launch description was handed in
  TokenRefused,   // the worker's auth token was not available
};

// The worker state snapshot as the shell reads it.
struct WorkerSnapshot {
  sv::StatusPair status;
  std::uint32_t active_sessions = 0;
  friend bool operator==(const WorkerSnapshot&, const WorkerSnapshot&) = default;
};

// The senders of the two stand-in channels of a slot without a supervisor. Nothing ever sends on them; the slot
// keeps them so that receivers handed out stay open and simply never see a change.
struct NoWorkerChannels {
  rt::WatchSender<sv::StatusPair> status;
  rt::WatchSender<WorkerSnapshot> state;
};

// Both channels start at (error, start_failed), the pair every reader answers without a worker.
NoWorkerChannels no_worker_channels();

// Shared through std::shared_ptr; its form never changes.
struct WorkerSlot {
  WorkerSlot() = default;
  explicit WorkerSlot(WorkerSlotForm slot_form, std::shared_ptr<SupervisorPort> port = nullptr)
      : form(slot_form), supervisor(std::move(port)) {}

  WorkerSlotForm form = WorkerSlotForm::NoWorkerBuilt;
  std::shared_ptr<SupervisorPort> supervisor;  // set for Supervisor only
  std::optional<NoWorkerChannels> channels;    // set for the other two forms

  // The supervisor's status pair; (error, start_failed) without a supervisor.
  sv::StatusPair status() const;
  // Receivers of the status and state channels the shell hands out; none with a supervisor (it has its own).
  std::optional<rt::WatchReceiver<sv::StatusPair>> status_receiver() const;
  std::optional<rt::WatchReceiver<WorkerSnapshot>> state_receiver() const;
};

// The setup-progress record over the configuration store that the worker's setup reports go through.
struct SetupProgress {
  explicit SetupProgress(std::shared_ptr<store::config_store::ConfigStore> config) : store(std::move(config)) {}
  std::shared_ptr<store::config_store::ConfigStore> store;
  std::atomic<bool> recorded{false};
  store::config_store::SetupRecorder recorder() { return {*store, recorded}; }
};

// What the start hands the worker beside its launch description.
struct WorkerInputs {
  util::secret::SecretBytes token;
  std::string device_id;
  std::filesystem::path generation_dir;
  std::filesystem::path data_dir;
  std::filesystem::path analytics_buffer;  // filled by build_worker: data_dir / "analytics-buffer.json"
  std::shared_ptr<SetupProgress> setup_progress;
  rt::Executor runtime;
};

// The worker's launch description: builds the supervisor, with its channels at their first values, from the inputs.
using WorkerLaunch = std::move_only_function<std::shared_ptr<SupervisorPort>(const WorkerInputs&)>;

inline constexpr const char* kAnalyticsBufferFile = "analytics-buffer.json";

// Supervisor with a launch description (and a supervisor it built), else NoWorkerBuilt with stand-in channels.
std::shared_ptr<WorkerSlot> build_worker(std::optional<WorkerLaunch> launch, WorkerInputs inputs);
// The slot of a start whose auth token was refused.
std::shared_ptr<WorkerSlot> token_refused_slot();

// The app's port over the slot.
class WorkerControl {
 public:
  explicit WorkerControl(std::shared_ptr<const WorkerSlot> slot) : slot_(std::move(slot)) {}
  virtual ~WorkerControl() = default;
  // True exactly when the supervisor's status reads running; false without a supervisor.
  virtual bool is_up() const;
  // Stops the worker (finishes at once without a supervisor).
  virtual boost::asio::awaitable<void> stop() const;
  // Starts it detached (logged and nothing done without a supervisor); answers true.
  virtual bool start() const;
  // The safe-mode placeholder.
  static std::shared_ptr<WorkerControl> null_object();

 protected:
  WorkerControl() = default;  // for the safe-mode placeholder

 private:
  std::shared_ptr<const WorkerSlot> slot_;
};

// The safe-mode stand-in: not up, stop already finished, start does nothing and answers true.
std::shared_ptr<WorkerControl> placeholder_worker_control();

// The assembled core's port over the same slot.
class WorkerPort {
 public:
  explicit WorkerPort(std::shared_ptr<const WorkerSlot> slot) : slot_(std::move(slot)) {}
  bool is_up() const;
  // The supervisor's session count; 0 without a supervisor.
  std::uint32_t active_sessions() const;
  // The supervisor's answer; none without a supervisor (logged).
  std::optional<bool> start() const;
  boost::asio::awaitable<void> stop() const;

 private:
  std::shared_ptr<const WorkerSlot> slot_;
};

}  // namespace desktop_core::app::assembly
