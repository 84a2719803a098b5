/*
 * Holds the worker's shared state and turns changes to it into watch updates and hook calls. Code
 * that holds the state lock changes SupervisorState, queues hook events and defers task launches,
 * then passes the lock to release_and_run_hooks. That method publishes the status, launches the
 * tasks and calls the hooks with the lock released, one drainer at a time. The link and the
 * presence watches have their own lock, taken inside the state lock when both are needed.
 */
#include "core/worker/supervisor/supervisor.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "core/ipc/transport.hpp"
#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/worker/process_linux.hpp"
#include "core/worker/supervisor/port.hpp"

namespace desktop_core::worker::supervisor {

namespace {

constexpr std::uint32_t kMaxSessions = 4294967295u;

// Guarded so that a panicking hook cannot leave the drain loop early with draining still set,
// which would silence later hooks. The meaning of first and second depends on the kind: for status
// they are the status and its error code.
void call_hook(const WorkerHooks& hooks, const HookEvent& event) {
  const rt::PanicNote note{kLogTarget, "worker hook panicked", {{"hook", std::string(hook_name(event.kind))}}};
  rt::run_guarded(note, [&] {
    switch (event.kind) {
      case HookEvent::Kind::status:
        if (hooks.status)
          hooks.status(static_cast<WorkerStatus>(event.first), static_cast<WorkerErrorCode>(event.second));
        break;
      case HookEvent::Kind::error:
        if (hooks.error) hooks.error(static_cast<WorkerErrorCode>(event.first));
        break;
      case HookEvent::Kind::presence:
        if (hooks.presence) hooks.presence();
        break;
      case HookEvent::Kind::sessions_ended:
        if (hooks.sessions_ended) hooks.sessions_ended();
        break;
      case HookEvent::Kind::setup_progress:
        if (hooks.setup_progress) hooks.setup_progress(event.first == 1, event.second == 1);
        break;
      case HookEvent::Kind::empty:
        break;
    }
  });
}

}  // namespace

std::string_view hook_name(HookEvent::Kind kind) {
  switch (kind) {
    case HookEvent::Kind::status: return "status";
    case HookEvent::Kind::error: return "error";
    case HookEvent::Kind::presence: return "presence";
    case HookEvent::Kind::sessions_ended: return "sessions_ended";
    case HookEvent::Kind::setup_progress: return "setup_progress";
    case HookEvent::Kind::empty: return "none";
  }
  return "none";
}

// Repeating the current status queues nothing. Leaving error clears the code first, so the queued
// event carries none; presence is reset on entering error or stopped.
void SupervisorState::set_status(WorkerStatus next) {
  if (next == WorkerStatus::error) {
    if (status == WorkerStatus::error) return;
    reset_presence = true;
  } else {
    error_code = WorkerErrorCode::none;
    if (status == next) return;
    if (next == WorkerStatus::stopped) reset_presence = true;
  }
  status = next;
  queue(HookEvent::status_of(status, error_code));
}

// From another status this queues one status event that carries the code. If the status is already
// error, only the code changes and an error event is queued instead.
void SupervisorState::set_error(WorkerErrorCode code) {
  error_code = code;
  if (status == WorkerStatus::error) {
    queue(HookEvent::error_of(code));
    return;
  }
  status = WorkerStatus::error;
  reset_presence = true;
  queue(HookEvent::status_of(status, code));
}

// A signal is finished when its value is nonzero or its sender is gone; the second case covers a
// generation task that ended without reporting.
void SupervisorState::prune_completions() {
  std::erase_if(completions, [](const rt::WatchReceiver<std::uint64_t>& signal) {
    return signal.get() != 0 || signal.sender_gone();
  });
}

std::shared_ptr<Supervisor> Supervisor::create(SupervisorConfig config) {
  // Built with new because std::make_shared cannot reach a constructor that is not public.
  return std::shared_ptr<Supervisor>(new Supervisor(std::move(config)));
}

namespace {
// A config without a process port spawns on this machine.
SupervisorConfig with_process_port(SupervisorConfig config) {
  if (!config.processes) config.processes = process_linux::linux_process_port();
  return config;
}
}  // namespace

Supervisor::Supervisor(SupervisorConfig config)
    : config_(with_process_port(std::move(config))),
      status_tx_(rt::make_watch<StatusPair>(StatusPair{}).first),
      sessions_tx_(rt::make_watch<std::uint32_t>(0).first),
      presence_tx_(rt::make_watch<std::optional<ipc::messages::Presence>>(std::nullopt).first),
      port_probe_(config_.port_probe ? config_.port_probe
                                     : port::default_port_probe(config_.blocking, process::kWorkerPort)) {}

// Cancels the child tokens handed to pending starts and stability timers.
Supervisor::~Supervisor() { root_.cancel(); }

// The caller must hold the link lock, which also guards publish_presence. Returning false from a
// callback leaves that watch unmodified, so resetting presence that is already empty reports no
// change.
bool Supervisor::reset_presence_locked() {
  bool changed = false;
  presence_tx_.send_if_modified([&](std::optional<ipc::messages::Presence>& value) {
    if (!value) return false;
    value.reset();
    changed = true;
    return true;
  });
  sessions_tx_.send_if_modified([&](std::uint32_t& count) {
    if (count == 0) return false;
    count = 0;
    changed = true;
    return true;
  });
  return changed;
}

void Supervisor::publish_presence(ipc::messages::Presence report) {
  // Clamped before narrowing: a count of 4294967296 becomes 4294967295, whereas a plain cast would
  // wrap to 0 and look like no sessions.
  const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(report.active_sessions, kMaxSessions));
  if (count == 0) report.session.reset();
  sessions_tx_.send(count);
  presence_tx_.send(std::move(report));
}

// Takes the lock by value, so the caller gives it up here and must not touch the state afterwards.
void Supervisor::release_and_run_hooks(StateLock lock) {
  SupervisorState& st = state_;
  if (st.reset_presence) {
    st.reset_presence = false;
    bool changed = false;
    {
      auto link = lock_link();
      changed = reset_presence_locked();
    }
    if (changed) st.queue(HookEvent{HookEvent::Kind::presence});
  }
  // The code is published only together with the error status, so watchers do not see a leftover
  // code beside another status.
  status_tx_.send_if_changed(StatusPair{st.status, st.status == WorkerStatus::error ? st.error_code
                                                                                     : WorkerErrorCode::none});
  const bool queued = !st.hook_queue.empty();
  // Taken out under the lock and run after it is released, since a launched task may need the
  // state lock at once.
  std::vector<std::move_only_function<void()>> spawns = std::exchange(st.deferred, {});
  lock.unlock();
  for (auto& spawn : spawns) spawn();
  spawns.clear();
  if (!queued) return;

  lock.lock();
  // Another call is already draining and will pick up the events queued here. This keeps hooks in
  // queue order and lets a hook call back into the supervisor without starting a nested drain.
  if (st.draining) return;
  st.draining = true;
  while (!st.hook_queue.empty() && st.hook_queue.front().kind != HookEvent::Kind::empty) {
    const HookEvent event = st.hook_queue.front();
    st.hook_queue.pop_front();
    // Holding a reference keeps this set of hooks alive during the call even if set_hooks replaces
    // it.
    std::shared_ptr<const WorkerHooks> hooks = st.hooks;
    lock.unlock();
    call_hook(*hooks, event);
    hooks.reset();
    // Locked again before the loop condition, which therefore sees events queued while the hook
    // ran.
    lock.lock();
  }
  st.hook_queue.clear();
  st.draining = false;
}

void Supervisor::set_hooks(WorkerHooks hooks) {
  auto next = std::make_shared<const WorkerHooks>(std::move(hooks));
  auto lock = lock_state();
  // The old hooks end up in next and are destroyed after the unlock, so their destructors do not
  // run under the state lock.
  std::swap(state_.hooks, next);
  lock.unlock();
}

void Supervisor::set_start_guard(StartGuard guard) {
  auto lock = lock_state();
  std::swap(state_.start_guard, guard);
  lock.unlock();
}

void Supervisor::mark_port_in_use(std::uint64_t generation) {
  auto lock = lock_state();
  // A report from an older generation, or one that arrives during a stop, must not mark the
  // current worker's port as taken.
  if (!state_.stop_requested && state_.generation == generation) state_.port_in_use = true;
}

// Returns true only if the process record belonged to this generation. The caller still holds the
// state lock and must release it through release_and_run_hooks for the queued presence event to be
// delivered.
bool end_link(Supervisor& supervisor, const Supervisor::StateLock& lock, std::uint64_t generation) {
  SupervisorState& st = supervisor.state(lock);
  bool current = false;
  std::shared_ptr<rt::WatchSender<std::uint8_t>> ended;
  if (st.process && st.process->generation == generation) {
    ended = std::move(st.process->ended);
    st.process.reset();
    current = true;
  }
  // Outlives the block below, so the transport is released after the link lock.
  std::shared_ptr<ipc::transport::Transport> dropped;
  bool presence_changed = false;
  {
    auto link_lock = supervisor.lock_link();
    WorkerLink& link = supervisor.link(link_lock);
    // The link is checked separately from the process record, as it may already belong to a newer
    // generation and must then be left alone.
    if (link.generation == generation && link.phase != LinkPhase::none) {
      dropped = std::move(link.transport);
      link.phase = LinkPhase::none;
    }
    if (current) presence_changed = supervisor.reset_presence_locked();
  }
  if (current) {
    if (st.stability) st.stability->cancel();
    st.stability.reset();
    if (presence_changed) st.queue(HookEvent{HookEvent::Kind::presence});
  }
  // Sent last, once the state is consistent. A stop task woken by it still waits in finish_stop
  // until the caller releases the state lock.
  if (ended) ended->send(1);
  return current;
}

}  // namespace desktop_core::worker::supervisor
