#pragma once

// The worker link: the one way from the core to the worker supervisor, with a form for a process that has no
// worker, whose every operation has a fixed answer. Also the assembly's worker launch: the supervisor built from
// the worker settings the wiring collected.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app/assembly/worker_slot.hpp"
#include "core/ipc/messages.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "core/util/secret.hpp"
#include "core/worker/process.hpp"
#include "core/worker/process_port.hpp"
#include "core/worker/supervisor/port.hpp"
#include "core/worker/supervisor/supervisor.hpp"

namespace velquarin_desktop_lib::wiring {

namespace sv = desktop_core::worker::supervisor;

// Shared by everyone who holds it; never changed after it is built. Thread-safe.
class WorkerLink {
 public:
  static std::shared_ptr<const WorkerLink> with_supervisor(std::shared_ptr<sv::Supervisor> supervisor);
  // Two watches of its own that never change: status (error, start_failed) and an empty snapshot.
  static std::shared_ptr<const WorkerLink> without_worker();

  // Null for the no-worker form.
  const std::shared_ptr<sv::Supervisor>& supervisor() const { return supervisor_; }

 private:
  friend desktop_core::rt::WatchReceiver<sv::StatusPair> worker_state_receiver(const WorkerLink& link);
  friend std::optional<desktop_core::ipc::messages::Presence> current_worker_snapshot(const WorkerLink& link);
  friend sv::StatusPair current_worker_status(const WorkerLink& link);

  std::shared_ptr<sv::Supervisor> supervisor_;
  std::optional<desktop_core::rt::WatchSender<sv::StatusPair>> status_;
  std::optional<desktop_core::rt::WatchSender<std::optional<desktop_core::ipc::messages::Presence>>> presence_;
};

// The supervisor's start on the app's request and its answer; without a worker INFO "no worker in this build;
// nothing started" and false.
bool start_worker(const WorkerLink& link);
// A new receiver of the status watch, marked as having seen its current value.
desktop_core::rt::WatchReceiver<sv::StatusPair> worker_state_receiver(const WorkerLink& link);
// The status watch's pair; (error, start_failed) without a worker.
sv::StatusPair current_worker_status(const WorkerLink& link);
// A copy of the presence report; the empty form (none) without a worker.
std::optional<desktop_core::ipc::messages::Presence> current_worker_snapshot(const WorkerLink& link);
// Replaces the supervisor's start guard (the closing test); without a worker the sink is released at once.
void set_worker_sink(const WorkerLink& link, sv::StartGuard sink);
// Replaces the supervisor's hook record, the old one released after the lock; without a worker released at once.
void set_worker_hook(const WorkerLink& link, sv::WorkerHooks hooks);

// The assembly's supervisor port over a link with a supervisor.
class LinkedSupervisor final : public desktop_core::app::assembly::SupervisorPort {
 public:
  explicit LinkedSupervisor(std::shared_ptr<const WorkerLink> link) : link_(std::move(link)) {}
  desktop_core::rt::WatchReceiver<std::uint8_t> queue_shutdown() override;
  bool start_from_app() override { return start_worker(*link_); }
  sv::StatusPair status() const override { return current_worker_status(*link_); }
  std::uint32_t active_sessions() const override;
  std::optional<desktop_core::ipc::messages::Presence> presence() const override {
    return current_worker_snapshot(*link_);
  }
  bool port_in_use() const override;
  void set_hooks(sv::WorkerHooks hooks) override { set_worker_hook(*link_, std::move(hooks)); }
  void set_sink(std::function<bool()> closing) override;

  const std::shared_ptr<const WorkerLink>& link() const { return link_; }

 private:
  std::shared_ptr<const WorkerLink> link_;
};

// The input of the worker's launch and environment.
struct WorkerSettings {
  desktop_core::worker::process::WorkerLaunch launch;
  std::filesystem::path logs_dir;
  std::string analytics_endpoint;                          // empty without an analytics client
  desktop_core::util::secret::SecretBytes analytics_secret;  // empty without an analytics client
  std::filesystem::path analytics_buffer;                  // "analytics-buffer.json" in the generation directory
  std::string app_version;
  desktop_core::worker::process::CapturedEnv env;
  // Set: the worker gets the fixed (release) extension rules, never the host's extension list.
  bool fixed_extension_rules = true;
};

// What the supervisor needs of the process beside the settings.
struct SupervisorHost {
  desktop_core::rt::BlockingPool* blocking = nullptr;  // outlives the supervisor
  std::shared_ptr<desktop_core::rt::Clock> clock = desktop_core::rt::steady_clock();
  std::shared_ptr<desktop_core::worker::process_port::ProcessPort> processes;
  // Null: the default check that 127.0.0.1:18900 is free.
  std::shared_ptr<sv::port::PortProbe> port_probe;
};

// The worker's environment values for one start: the settings with the token and the device id of the assembly.
desktop_core::worker::process::WorkerEnvConfig worker_env_config(const WorkerSettings& settings,
                                                                 const desktop_core::app::assembly::WorkerInputs& inputs);

// The assembly's launch description: builds the supervisor over the settings and answers its port.
desktop_core::app::assembly::WorkerLaunch supervisor_launch(std::shared_ptr<const WorkerSettings> settings,
                                                            SupervisorHost host);

}  // namespace velquarin_desktop_lib::wiring
