/*
 * Connects the core assembly to the local worker. A WorkerLink holds either a supervisor or two
 * watches with fixed values in its place, and the functions here choose their answer by whether
 * the supervisor is set, so callers need no case for a missing worker. supervisor_launch gives the
 * assembly a function that builds a supervisor from the settings and wraps it as the port the
 * assembly uses.
 */
#include "shell/wiring/worker_link.hpp"

#include <utility>

#include "core/log/log.hpp"
#include "core/worker/supervisor/start.hpp"
#include "core/worker/supervisor/stop.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace rt = desktop_core::rt;
using desktop_core::ipc::messages::Presence;

// What readers of the status see for as long as a link has no worker.
constexpr sv::StatusPair kNoWorker{sv::WorkerStatus::error, sv::WorkerErrorCode::start_failed};

}  // namespace

std::shared_ptr<const WorkerLink> WorkerLink::with_supervisor(std::shared_ptr<sv::Supervisor> supervisor) {
  auto link = std::make_shared<WorkerLink>(WorkerLink{});
  link->supervisor_ = std::move(supervisor);
  return link;
}

std::shared_ptr<const WorkerLink> WorkerLink::without_worker() {
  auto link = std::make_shared<WorkerLink>(WorkerLink{});
  // Keeps the sending half only; receivers are made from it later by subscribe. Both watches must
  // be filled, since the readers below dereference them whenever there is no supervisor.
  link->status_.emplace(rt::make_watch<sv::StatusPair>(kNoWorker).first);
  link->presence_.emplace(rt::make_watch<std::optional<Presence>>(std::nullopt).first);
  return link;
}

bool start_worker(const WorkerLink& link) {
  if (!link.supervisor()) {
    VQ_INFO(kLogTarget, "no worker in this build; nothing started");
    return false;
  }
  return sv::start::start_from_app(link.supervisor(), true);
}

rt::WatchReceiver<sv::StatusPair> worker_state_receiver(const WorkerLink& link) {
  auto receiver = link.supervisor_ ? link.supervisor_->subscribe_status() : link.status_->subscribe();
  // Marks the present value as seen, so the receiver signals later changes only; the present one
  // is read through current_worker_status.
  receiver.mark_seen();
  return receiver;
}

sv::StatusPair current_worker_status(const WorkerLink& link) {
  return link.supervisor_ ? link.supervisor_->status() : link.status_->get();
}

std::optional<Presence> current_worker_snapshot(const WorkerLink& link) {
  return link.supervisor_ ? link.supervisor_->presence() : link.presence_->get();
}

void set_worker_sink(const WorkerLink& link, sv::StartGuard sink) {
  if (!link.supervisor()) return;  // the sink goes with this frame
  link.supervisor()->set_start_guard(std::move(sink));
}

void set_worker_hook(const WorkerLink& link, sv::WorkerHooks hooks) {
  if (!link.supervisor()) return;
  link.supervisor()->set_hooks(std::move(hooks));
}

rt::WatchReceiver<std::uint8_t> LinkedSupervisor::queue_shutdown() {
  if (link_->supervisor()) return sv::stop::queue_shutdown(link_->supervisor());
  // Without a worker there is nothing to stop: a handle that reads finished.
  return rt::make_watch<std::uint8_t>(1).second;
}

std::uint32_t LinkedSupervisor::active_sessions() const {
  if (!link_->supervisor()) return 0;
  // Subscribes just to read the present count; the receiver goes with this statement.
  return link_->supervisor()->subscribe_sessions().get();
}

bool LinkedSupervisor::port_in_use() const {
  if (!link_->supervisor()) return false;
  // The state is read under the supervisor's lock, which is held until the flag has been copied
  // into the result.
  auto lock = link_->supervisor()->lock_state();
  return link_->supervisor()->state(lock).port_in_use;
}

void LinkedSupervisor::set_sink(std::function<bool()> closing) {
  sv::StartGuard guard;
  // An empty function leaves the guard null. Wrapped, it would be a non-null guard that throws
  // when called.
  if (closing) guard = std::make_shared<const std::function<bool()>>(std::move(closing));
  set_worker_sink(*link_, std::move(guard));
}

desktop_core::worker::process::WorkerEnvConfig worker_env_config(
    const WorkerSettings& settings, const desktop_core::app::assembly::WorkerInputs& inputs) {
  desktop_core::worker::process::WorkerEnvConfig env;
  env.ws_auth_token = inputs.token;
  env.analytics_endpoint = settings.analytics_endpoint;
  env.analytics_app_secret = settings.analytics_secret;
  env.analytics_device_id = inputs.device_id;
  env.run_buffer_path = settings.analytics_buffer;
  // The run and the probe share one buffer file.
  env.probe_buffer_path = settings.analytics_buffer;
  env.app_version = settings.app_version;
  env.captured_env = settings.env;
  env.release_build = settings.fixed_extension_rules;
  return env;
}

desktop_core::app::assembly::WorkerLaunch supervisor_launch(std::shared_ptr<const WorkerSettings> settings,
                                                            SupervisorHost host) {
  // The closure owns settings and host and copies from them, so each call can build a fresh
  // supervisor.
  return [settings = std::move(settings), host = std::move(host)](
             const desktop_core::app::assembly::WorkerInputs& inputs)
             -> std::shared_ptr<desktop_core::app::assembly::SupervisorPort> {
    sv::SupervisorConfig config;
    config.executor = inputs.runtime;
    config.blocking = host.blocking;
    config.clock = host.clock;
    config.launch = settings->launch;
    config.env = worker_env_config(*settings, inputs);
    config.processes = host.processes;
    config.logs_dir = settings->logs_dir;
    config.port_probe = host.port_probe;
    // Without setup progress the supervisor's config store keeps its default.
    if (inputs.setup_progress) config.config = inputs.setup_progress->store;
    auto supervisor = sv::Supervisor::create(std::move(config));
    return std::make_shared<LinkedSupervisor>(WorkerLink::with_supervisor(std::move(supervisor)));
  };
}

}  // namespace velquarin_desktop_lib::wiring
