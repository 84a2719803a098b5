/*
 * Takes a worker from a start request to a running generation in three steps. Admission under the
 * state lock records a PendingStart, a separate task checks the port, and after_port_check spawns
 * the process if that pending start is still current. Tasks are not launched under the lock: they
 * are deferred in the state and run by release_and_run_hooks, so whoever calls start_locked or
 * spawn_generation must finish with that call. The generation number ties the steps together and
 * lets a stop or a newer start make a late result harmless.
 */
#include "core/worker/supervisor/start.hpp"

#include <string>
#include <utility>

#include "core/ipc/transport.hpp"
#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"
#include "core/worker/log.hpp"
#include "core/worker/supervisor/exit.hpp"
#include "core/worker/supervisor/generation.hpp"

namespace desktop_core::worker::supervisor::start {

namespace asio = boost::asio;

namespace {

// While a stop runs this is false even if the old process is still alive, so that start_locked
// reaches the branch that queues the start.
bool starting_or_running(const SupervisorState& st) {
  return !st.stop && (st.pending_start || st.process);
}

asio::awaitable<void> start_task(std::shared_ptr<Supervisor> supervisor, std::uint64_t generation,
                                 rt::CancelToken token) {
  // Named, not a temporary of the co_await expression: this compiler destroys such temporaries twice.
  auto checking = supervisor->port_probe().check(token);
  const std::optional<port::PortCheck> checked = co_await std::move(checking);
  // No answer means the token was cancelled, and queue_shutdown has then already removed the
  // pending start, or the supervisor is shutting down.
  if (!checked) co_return;
  after_port_check(*supervisor, generation, *checked);
}

}  // namespace

// A missing or empty guard refuses nothing. A guard that panics gives no answer, which value_or
// turns into a refusal.
bool check_start_guard(const StartGuard& guard) {
  if (!guard || !*guard) return false;
  const auto answer = rt::run_guarded({kLogTarget, "worker start guard panicked; the start stands down"},
                                      [&] { return (*guard)(); });
  return answer.value_or(true);
}

bool start_from_app(const std::shared_ptr<Supervisor>& supervisor, bool from_app,
                    std::optional<rt::CancelToken> restart) {
  auto lock = supervisor->lock_state();
  SupervisorState& st = supervisor->state(lock);
  if (restart && restart->is_cancelled()) return false;
  if (starting_or_running(st)) return true;
  // A local copy keeps the guard usable while set_start_guard may replace the stored one with the
  // lock released.
  StartGuard guard = st.start_guard;
  lock.unlock();
  const bool refused = check_start_guard(guard);
  // Dropped before the lock is taken again, so that destroying a replaced guard does not happen
  // under it.
  guard.reset();
  if (refused) return false;
  lock.lock();
  if (restart) {
    // Checked a second time because a stop may have cancelled the restart while the lock was
    // released.
    if (restart->is_cancelled()) return false;
    // This restart is now being carried out, so its token is no longer pending and a later stop
    // has nothing to cancel here.
    st.pending_restart.reset();
  }
  const bool started = start_locked(*supervisor, lock, from_app);
  supervisor->release_and_run_hooks(std::move(lock));
  return started;
}

bool start_locked(Supervisor& supervisor, const Supervisor::StateLock& lock, bool from_app) {
  SupervisorState& st = supervisor.state(lock);
  // Repeated for callers that released the lock before coming here: another start may have been
  // admitted meanwhile.
  if (starting_or_running(st)) return true;
  if (check_start_guard(st.start_guard)) return false;
  if (st.stop) {
    // A request from the app is sticky: true followed by a queued false stays true, so the crash
    // count is still reset when finish_stop runs the start.
    st.queued_start = from_app || st.queued_start.value_or(false);
    return true;
  }
  // Only a start from the app forgets earlier crashes; other starts keep the count, which also
  // selects the longer hello timeout.
  if (from_app) st.crash_count = 0;
  st.port_in_use = false;
  // Raised before the entry check, so even a start that fails there makes reports of the previous
  // generation stale, such as a late mark_port_in_use.
  st.generation += 1;
  const std::uint64_t generation = st.generation;
  if (!process::entry_exists(supervisor.config().launch)) {
    VQ_WARN(kLogTarget, "worker entry not found");
    st.set_error(WorkerErrorCode::entry_missing);
    return false;
  }
  st.stop_requested = false;
  // A log file that cannot be had costs the worker's log, not the worker: its standard error is still read (for
  // EADDRINUSE, and so that the worker never blocks on a full pipe) and dropped.
  std::optional<log::ServerLog> server_log;
  if (auto prepared = log::prepare_server_log(supervisor.config().logs_dir)) {
    server_log.emplace(std::move(*prepared));
  } else {
    VQ_WARN(kLogTarget, "worker log is off; the worker's standard error is discarded");
  }
  // A child of the root token, so destroying the supervisor cancels the start, while a stop can
  // cancel this one alone.
  rt::CancelToken token = supervisor.root().child();
  st.pending_start.emplace(PendingStart{token, generation, std::move(server_log)});
  st.defer([executor = supervisor.config().executor,
             task = start_task(supervisor.shared_from_this(), generation, token)]() mutable {
    rt::spawn(executor, std::move(task), {kLogTarget, "worker start task panicked"});
  });
  return true;
}

void after_port_check(Supervisor& supervisor, std::uint64_t generation, port::PortCheck result) {
  auto lock = supervisor.lock_state();
  SupervisorState& st = supervisor.state(lock);
  // A stop during the port check clears the pending start and raises the generation, so a late
  // result matches nothing and falls through to the release below.
  if (st.pending_start && st.pending_start->generation == generation && st.generation == generation) {
    // Moved out and cleared before the switch, so that an occupied port or a failed spawn leaves
    // no pending start to block the next request.
    PendingStart pending = std::move(*st.pending_start);
    st.pending_start.reset();
    if (!st.stop_requested) {
      switch (result) {
        case port::PortCheck::free:
          spawn_generation(supervisor, lock, std::move(pending));
          break;
        case port::PortCheck::in_use:
          st.port_in_use = true;
          st.set_error(WorkerErrorCode::port_in_use);
          break;
        case port::PortCheck::unfinished:
          VQ_DEBUG(kLogTarget, "worker port check did not finish; starting anyway");
          spawn_generation(supervisor, lock, std::move(pending));
          break;
      }
    }
  }
  // Needed on each path, as this publishes a status or error set above and launches the tasks that
  // spawn_generation deferred.
  supervisor.release_and_run_hooks(std::move(lock));
}

void spawn_generation(Supervisor& supervisor, const Supervisor::StateLock& lock, PendingStart pending) {
  SupervisorState& st = supervisor.state(lock);
  const SupervisorConfig& config = supervisor.config();
  auto spawned = process::spawn_worker(config.executor, config.launch, process::worker_env_for_run(config.env),
                                       *config.processes);
  if (!spawned) {
    VQ_WARN(kLogTarget, "worker could not be spawned", {"error", process::display(spawned.error())});
    // A missing entry can show up here despite the earlier check, because the file may vanish
    // while the port is being checked.
    st.set_error(spawned.error() == process::SpawnError::missing ? WorkerErrorCode::entry_missing
                                                                 : WorkerErrorCode::start_failed);
    return;
  }
  const std::uint64_t generation = pending.generation;
  auto started = ipc::transport::Transport::start(config.executor, std::move(spawned->stdout_pipe),
                                                  std::move(spawned->stdin_pipe), config.clock);

  auto port_flag = std::make_shared<std::atomic<bool>>(true);
  rt::CancelToken log_stop;
  log::StderrCopy copy{std::move(spawned->stderr_pipe), std::move(pending.log), log_stop, port_flag,
                       supervisor.shared_from_this(), generation, config.logs_dir};

  // Declared outside the block so that the replaced transport is destroyed after the link lock is
  // released.
  std::shared_ptr<ipc::transport::Transport> previous;
  {
    auto link_lock = supervisor.lock_link();
    WorkerLink& link = supervisor.link(link_lock);
    previous = std::exchange(link.transport, started.transport);
    link.generation = generation;
    // Not yet open: pass_batch ignores presence and setup progress until the phase becomes open.
    link.phase = LinkPhase::spawned;
  }

  // Starts at 0; end_link sends 1 when this process record is removed, which is what a stop task
  // waits for.
  auto ended = std::make_shared<rt::WatchSender<std::uint8_t>>(rt::make_watch<std::uint8_t>(0).first);
  st.process = ProcessRecord{pending.token, ended, generation};

  // Signals of finished generations are dropped before a new one is added, so the list does not
  // grow with each restart.
  st.prune_completions();
  auto [done_tx, done_rx] = rt::make_watch<std::uint64_t>(0);
  st.completions.push_back(std::move(done_rx));

  st.set_status(WorkerStatus::running);

  // The timer of the previous generation must not go on to judge this one as stable.
  if (st.stability) st.stability->cancel();
  rt::CancelToken stability = supervisor.root().child();
  st.stability = stability;
  st.defer([executor = config.executor, task = exit::stable_timer(supervisor.shared_from_this(), stability)]() mutable {
    rt::spawn(executor, std::move(task), {kLogTarget, "worker stability timer panicked"});
  });

  GenerationContext context{
      .generation = generation,
      .token = pending.token,
      .hello_timeout = st.crash_count == 0 ? rt::Duration(kHelloTimeout) : rt::Duration(kHelloTimeoutAfterCrash),
      .transport = started.transport,
      .inbox = std::move(started.inbox),
      .process = tail::ExitCell{spawned->kill, std::move(spawned->exit), config.clock, std::nullopt, false},
      .log_task = {},
      .log_stop = log_stop,
      .port_flag = port_flag,
      .supervisor = supervisor.shared_from_this(),
      .done = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(done_tx)),
  };
  // The log copy is spawned first because its task handle has to be in the context before the
  // context is moved into run_supervisor.
  st.defer([executor = config.executor, copy = std::move(copy), context = std::move(context)]() mutable {
    context.log_task =
        rt::spawn(executor, log::pipe_stderr(std::move(copy)), {kLogTarget, "worker log copy panicked"});
    rt::spawn(executor, run_supervisor(std::move(context)), {kLogTarget, "worker generation task ended abnormally"});
  });
}

}  // namespace desktop_core::worker::supervisor::start
