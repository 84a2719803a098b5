/*
 * Turns the end of a worker generation into a final state or a delayed restart. classify_exit
 * sorts the end with classify and, under the state lock, sets a status or an error, or passes a
 * crash to schedule_restart. That counts the crash and either gives up with an error or defers the
 * launch of restart_timer, which sleeps and then calls start_from_app. stable_timer works against
 * the count by clearing it after a long enough run, so a new crash cancels it first.
 */
#include "core/worker/supervisor/exit.hpp"

#include <variant>

#include "core/log/log.hpp"
#include "core/rt/select.hpp"
#include "core/worker/supervisor/start.hpp"

namespace desktop_core::worker::supervisor::exit {

namespace asio = boost::asio;

// The hello's verdict outranks the exit code, so a worker killed after a hello of another protocol
// is not taken for a crash. Code 0 alone is not a clean end: without a valid hello, or with a link
// death recorded, it is still a crash.
ExitClass classify(const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death) {
  if (end.hello == HelloOutcome::other_protocol) return ExitClass::other_protocol;
  if (!end.exit.code) return ExitClass::crash;
  if (*end.exit.code == kOtherProtocolExitCode) return ExitClass::other_protocol;
  if (*end.exit.code == 0 && end.hello == HelloOutcome::valid && !death) return ExitClass::by_itself;
  return ExitClass::crash;
}

// True exactly when classify answers crash for the same arguments; a change to one condition has
// to be made in both.
bool abnormal_end(const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death) {
  if (end.hello == HelloOutcome::other_protocol) return false;
  if (!end.exit.code) return true;
  return *end.exit.code != kOtherProtocolExitCode &&
         (*end.exit.code != 0 || end.hello != HelloOutcome::valid || death.has_value());
}

void classify_exit(Supervisor& supervisor, bool still_current, std::uint64_t seen_generation,
                   const GenerationEnd& end, std::optional<ipc::lifecycle::DeathReason> death) {
  const ExitClass kind = classify(end, death);
  auto lock = supervisor.lock_state();
  SupervisorState& st = supervisor.state(lock);
  // The generation task releases the lock between ending the link and this call while it reads the
  // last messages. A stop or a new start may have come in that gap, and its state must not be
  // overwritten.
  if (still_current && !st.stop_requested && st.generation == seen_generation) {
    switch (kind) {
      case ExitClass::by_itself:
        VQ_INFO(kLogTarget, "worker exited by itself");
        st.set_status(WorkerStatus::stopped);
        break;
      case ExitClass::other_protocol:
        VQ_WARN(kLogTarget, "worker speaks another protocol; not restarting it");
        st.set_error(WorkerErrorCode::start_failed);
        break;
      case ExitClass::crash:
        if (death) {
          VQ_WARN(kLogTarget, "worker crashed", {"cause", ipc::lifecycle::as_str(*death)});
        } else {
          VQ_WARN(kLogTarget, "worker crashed");
        }
        schedule_restart(supervisor, lock);
        break;
    }
  }
  supervisor.release_and_run_hooks(std::move(lock));
}

void schedule_restart(Supervisor& supervisor, const Supervisor::StateLock& lock) {
  SupervisorState& st = supervisor.state(lock);
  // Resetting only drops the state's handle; the timer holds its own copy of the token, so it must
  // be cancelled or it could later clear the crash counted below.
  if (st.stability) st.stability->cancel();
  st.stability.reset();
  // Returns before the count is raised, so a port conflict does not use up a restart attempt.
  if (st.port_in_use) {
    st.set_error(WorkerErrorCode::port_in_use);
    return;
  }
  st.crash_count += 1;
  if (st.crash_count >= kCrashLoopCount) {
    VQ_WARN(kLogTarget, "worker crash loop: no further restart until a start from the app", {"code", "crash_loop"},
            {"crashes", st.crash_count});
    st.set_error(WorkerErrorCode::crash_loop);
    return;
  }
  // From a count of 0, the first crash makes it 1 and waits 1000 ms, the second makes it 2 and
  // waits 15000 ms; the third has already returned above.
  const std::chrono::milliseconds delay = st.crash_count == 1 ? kFirstRestartDelay : kSecondRestartDelay;
  VQ_INFO(kLogTarget, "worker restart scheduled", {"attempt", st.crash_count},
          {"delay_ms", static_cast<std::uint64_t>(delay.count())});
  if (st.pending_restart) st.pending_restart->cancel();
  rt::CancelToken token = supervisor.root().child();
  // The state and the timer share this token, so a later call can cancel the pending restart; as a
  // child of the root token it also ends with the root.
  st.pending_restart = token;
  st.defer([executor = supervisor.config().executor,
             task = restart_timer(supervisor.shared_from_this(), token, delay)]() mutable {
    rt::spawn(executor, std::move(task), {kLogTarget, "worker restart timer panicked"});
  });
}

asio::awaitable<Slept> sleep_or_cancel(rt::Clock& clock, rt::CancelToken token, rt::Duration d) {
  // Cancellation is looked at first: a timer cancelled as it fires does nothing.
  auto won = co_await rt::select_biased(token.cancelled(), clock.sleep_for(d));
  // The token is checked again because it may be cancelled after the sleep has won. A sleep that
  // ends with a status other than ready also counts as cancelled, so a failing clock never
  // triggers an early restart.
  if (won.index() == 0 || token.is_cancelled()) co_return Slept::cancelled;
  if (std::get<1>(won) != rt::WaitStatus::ready) co_return Slept::cancelled;
  co_return Slept::elapsed;
}

asio::awaitable<void> restart_timer(std::shared_ptr<Supervisor> supervisor, rt::CancelToken token,
                                    rt::Duration delay) {
  // Named, not a temporary of the co_await expression: this compiler destroys such temporaries twice.
  auto sleeping = sleep_or_cancel(*supervisor->config().clock, token, delay);
  if (co_await std::move(sleeping) != Slept::elapsed) co_return;
  start::start_from_app(supervisor, false, token);
}

asio::awaitable<void> stable_timer(std::shared_ptr<Supervisor> supervisor, rt::CancelToken token) {
  auto sleeping = sleep_or_cancel(*supervisor->config().clock, token, kStableRun);
  if (co_await std::move(sleeping) != Slept::elapsed) co_return;
  auto lock = supervisor->lock_state();
  SupervisorState& st = supervisor->state(lock);
  // schedule_restart cancels this token under the same lock. If a crash takes the lock just as the
  // 60 s run out, its count stays; without this check it would be reset to 0.
  if (!token.is_cancelled()) {
    st.crash_count = 0;
    st.stability.reset();
  }
}

}  // namespace desktop_core::worker::supervisor::exit
