/*
 * Runs a stop as one shared record that later requests join. queue_shutdown does the immediate
 * part under the state lock: it withdraws pending work, asks the worker to shut down and defers
 * stop_worker. That task waits for the process record to end, calls finish_stop to clear the
 * record and launch a queued start, then waits for the older generation tasks before it sets the
 * handle to 1.
 */
#include "core/worker/supervisor/stop.hpp"

#include <utility>

#include "core/ipc/host_message.hpp"
#include "core/log/log.hpp"
#include "core/worker/supervisor/start.hpp"

namespace desktop_core::worker::supervisor::stop {

namespace asio = boost::asio;

StopHandle queue_shutdown(const std::shared_ptr<Supervisor>& supervisor) {
  auto lock = supervisor->lock_state();
  SupervisorState& st = supervisor->state(lock);
  // The latest request wins: a start queued behind the running stop is withdrawn when another stop
  // is asked for.
  st.queued_start.reset();
  if (st.stop) {
    StopHandle joined = st.stop->handle->subscribe();
    supervisor->release_and_run_hooks(std::move(lock));
    return joined;
  }

  const std::uint64_t id = ++st.stop_counter;
  auto handle = std::make_shared<rt::WatchSender<std::uint8_t>>(rt::make_watch<std::uint8_t>(0).first);
  StopHandle answer = handle->subscribe();
  st.stop = StopRecord{handle, id};
  st.stop_requested = true;

  if (st.pending_start) {
    st.pending_start->token.cancel();
    // Makes a port check that has already finished stale, as cancelling the token cannot recall
    // its result.
    st.generation += 1;
    st.pending_start.reset();
  }
  if (st.pending_restart) st.pending_restart->cancel();
  st.pending_restart.reset();
  if (st.stability) st.stability->cancel();
  st.stability.reset();

  std::optional<rt::WatchReceiver<std::uint8_t>> ended;
  if (st.process) {
    bool refused = false;
    {
      auto link_lock = supervisor->lock_link();
      WorkerLink& link = supervisor->link(link_lock);
      if (link.generation == st.process->generation && link.phase != LinkPhase::none) {
        // Only an open link gets the message; a worker still in its handshake is stopped through
        // the token alone.
        if (link.phase == LinkPhase::open && link.transport) {
          const auto sent = link.transport->send_json(HostMessage::shutdown().to_json());
          refused = sent != ipc::writer::SendCode::queued;
        }
        // No longer open, so presence and setup progress that arrive after this point are ignored.
        link.phase = LinkPhase::shutdown_asked;
      }
    }
    if (refused) VQ_DEBUG(kLogTarget, "shutdown was not queued");
    // Cancelled after the shutdown message is queued, so the generation task does not react before
    // the message is on its way.
    st.process->token.cancel();
    ended = st.process->ended->subscribe();
  } else {
    st.set_status(WorkerStatus::stopped);
  }

  st.prune_completions();
  // Copied before any queued start can run, so the stop waits for the generations known now and
  // not for a worker started after it.
  std::vector<rt::WatchReceiver<std::uint64_t>> completions = st.completions;
  st.defer([executor = supervisor->config().executor,
             task = stop_worker(supervisor, std::move(handle), id, std::move(ended), std::move(completions))]() mutable {
    rt::spawn(executor, std::move(task), {kLogTarget, "worker stop task panicked"});
  });
  supervisor->release_and_run_hooks(std::move(lock));
  return answer;
}

asio::awaitable<void> stop_and_wait(std::shared_ptr<Supervisor> supervisor) {
  StopHandle handle = queue_shutdown(supervisor);
  co_await handle.wait_for([](std::uint8_t value) { return value == 1; });
}

asio::awaitable<void> stop_worker(std::shared_ptr<Supervisor> supervisor,
                                  std::shared_ptr<rt::WatchSender<std::uint8_t>> handle, std::uint64_t id,
                                  std::optional<rt::WatchReceiver<std::uint8_t>> ended,
                                  std::vector<rt::WatchReceiver<std::uint64_t>> completions) {
  if (ended) co_await ended->changed();
  // Ends the stop before the wait for completions, so a queued start need not wait for old
  // generation tasks to wind down.
  finish_stop(*supervisor, id);
  for (auto& signal : completions) {
    co_await signal.wait_for([](std::uint64_t value) { return value != 0; });
  }
  handle->send(1);
  handle.reset();
}

void finish_stop(Supervisor& supervisor, std::uint64_t id) {
  auto lock = supervisor.lock_state();
  SupervisorState& st = supervisor.state(lock);
  if (!st.queued_start) {
    if (st.stop && st.stop->id == id) st.stop.reset();
    supervisor.release_and_run_hooks(std::move(lock));
    return;
  }
  StartGuard guard = st.start_guard;
  // The stop record stays in place while the lock is released, so a start arriving now is queued
  // and another stop joins this one.
  lock.unlock();
  const bool refused = start::check_start_guard(guard);
  guard.reset();
  lock.lock();
  // Read again after relocking, because a stop that joined meanwhile may have withdrawn the queued
  // start.
  const std::optional<bool> queued = std::exchange(st.queued_start, std::nullopt);
  // Has to be cleared before start_locked, which would otherwise see a running stop and queue the
  // start again.
  if (st.stop && st.stop->id == id) st.stop.reset();
  if (!refused && queued) {
    if (!start::start_locked(supervisor, lock, *queued)) VQ_WARN(kLogTarget, "queued worker start failed");
  }
  supervisor.release_and_run_hooks(std::move(lock));
}

asio::awaitable<exit::GenerationEnd> close_stdin_then_kill(tail::ExitCell& cell,
                                                           ipc::transport::Transport& transport) {
  transport.close();
  std::optional<process::WorkerExit> exited =
      co_await tail::wait_exit_until(cell, rt::deadline_after(cell.clock->now(), tail::kExitWait));
  if (!exited) {
    VQ_WARN(kLogTarget, "worker did not exit after its stdin closed; killing it");
    // The exit is collected after the kill too, so the result below has an exit value on both
    // paths.
    exited = co_await tail::kill_and_reap(cell);
  }
  co_return exit::GenerationEnd{*exited, true, false, exit::HelloOutcome::none};
}

}  // namespace desktop_core::worker::supervisor::stop
