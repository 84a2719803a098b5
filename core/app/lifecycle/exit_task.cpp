/*
 * Carries an exit to its published outcome along one of two paths: a full shutdown through a
 * runner, or the unwinding of a start that registered teardowns. Both work against the lifecycle's
 * exit deadline, and both wait for outstanding launch-state writes before they publish. Steps that
 * fail or overrun are logged and do not stop the exit, but most of them mark it unclean, which
 * turns a requested restart into a plain exit. The lifecycle's lock is held only for short reads
 * and list changes, never across a wait.
 */
#include "core/app/lifecycle/exit_task.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/app/shutdown/guarded.hpp"
#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::app::lifecycle {

namespace {

using shutdown::StepEnd;

// A clean-exit mark that cannot panic: true when it ran to its end.
asio::awaitable<bool> guarded_mark(CleanExitMark mark) {
  co_return (co_await shutdown::guarded(std::move(mark))).has_value();
}

asio::awaitable<std::uint8_t> guarded_runner(ExitRunner& runner, std::shared_ptr<ClosingFlags> flags,
                                             std::optional<CleanExitMark> mark, rt::Duration budget) {
  auto answer = co_await shutdown::guarded(runner.start(std::move(flags), std::move(mark), budget));
  // A runner that panicked did not finish its steps.
  co_return answer.value_or(1);
}

// Runs one teardown and reports trouble only by setting unclean. The flag is never cleared here,
// so one failure counts for the whole unwinding.
asio::awaitable<void> run_teardown(Lifecycle& lifecycle, Teardown teardown, rt::Instant deadline, bool& unclean) {
  rt::Clock& clock = lifecycle.clock();
  const rt::Duration left = rt::remaining(clock.now(), deadline);
  if (teardown.kind == TeardownKind::drain) {
    // A drain is given the time left as its own budget, so with none left it is not started at
    // all. A drain entry without a function is treated the same way and makes the exit unclean.
    if (left == rt::Duration::zero() || !teardown.drain) {
      VQ_WARN(kLogTarget, "no time left for a start drain; the unwinding goes on", {"teardown", teardown.name});
      unclean = true;
      co_return;
    }
    auto drained = co_await shutdown::bounded(clock, deadline, teardown.drain(left));
    // The drain's own answer is true when it timed out, so finished with false is the clean case
    // and finished with true falls to the warning below.
    if (drained.end == StepEnd::finished && !*drained.value) co_return;
    if (drained.end == StepEnd::finished) {
      VQ_WARN(kLogTarget, "a start drain timed out; the unwinding goes on", {"teardown", teardown.name});
    } else if (drained.end == StepEnd::panicked) {
      VQ_WARN(kLogTarget, "a start teardown panicked; the unwinding goes on", {"teardown", teardown.name});
    } else {
      VQ_WARN(kLogTarget, "a start teardown was cut at the exit deadline; the unwinding goes on",
              {"teardown", teardown.name});
    }
    unclean = true;
    co_return;
  }
  // Unlike a missing drain, a missing plain function leaves the exit clean.
  if (!teardown.plain) co_return;
  // Started even with no time left: it is then cut at its first wait.
  auto done = co_await shutdown::bounded(clock, deadline, teardown.plain());
  if (done.end == StepEnd::finished) co_return;
  if (done.end == StepEnd::panicked) {
    VQ_WARN(kLogTarget, "a start teardown panicked; the unwinding goes on", {"teardown", teardown.name});
  } else {
    VQ_WARN(kLogTarget, "a start teardown was cut at the exit deadline; the unwinding goes on",
            {"teardown", teardown.name});
  }
  unclean = true;
}

}  // namespace

ExitKind plan_after_exit(ExitCause cause, bool unclean) {
  // Only these two causes can restart. For example, restart with unclean false gives
  // RestartAfterShutdown, and restart with unclean true gives Exit.
  if (cause != ExitCause::restart && cause != ExitCause::restart_without_mark) return ExitKind::Exit;
  if (!unclean) return ExitKind::RestartAfterShutdown;
  VQ_WARN(kLogTarget, "the exit did not finish cleanly; no restart, the process ends");
  return ExitKind::Exit;
}

asio::awaitable<bool> write_exit_launch_state(Lifecycle& lifecycle, rt::Instant deadline) {
  rt::Clock& clock = lifecycle.clock();
  const rt::Instant limit = rt::saturating_add(clock.now(), rt::remaining(clock.now(), deadline));
  // The lifecycle is a parameter rather than a capture, because a coroutine frame stores its
  // parameters but not the captures of its lambda.
  auto writes = [](Lifecycle& lifecycle) -> asio::awaitable<void> {
    auto own = lifecycle.exit_under_way();
    // Two stages: the lifecycle's own count of writes must reach zero, then the tracker is asked
    // to finish its writes. The tracker is fetched only after the first stage.
    const rt::WaitStatus status = co_await own.wait_for([](const ExitUnderWay& state) { return state.writes == 0; });
    if (status == rt::WaitStatus::cancelled) co_return;
    std::shared_ptr<ExitTracker> tracker;
    {
      std::lock_guard guard(lifecycle.lock_);
      tracker = lifecycle.tracker_;
    }
    if (tracker) co_await tracker->writes_done();
  };
  auto won = co_await rt::select_biased(writes(lifecycle), clock.sleep_until(limit));
  if (won.index() == 0) co_return true;
  VQ_WARN(kLogTarget, "a launch-state write did not finish in time");
  co_return false;
}

asio::awaitable<void> run_exit(std::shared_ptr<Lifecycle> lifecycle, ExitCause cause,
                               std::unique_ptr<ExitRunner> runner, std::optional<CleanExitMark> mark) {
  const rt::Instant deadline = lifecycle->exit_deadline();
  bool timed_out = false;
  if (!runner) {
    // Without a runner nobody would run the mark, so it is dropped unused.
    mark.reset();
  } else {
    const std::uint8_t answer =
        co_await guarded_runner(*runner, lifecycle->closing_flags(), std::move(mark), lifecycle->exit_budget());
    // With this answer no outcome is published and the launch-state wait is skipped.
    if (answer == 2) {
      VQ_WARN(kLogTarget, "the shutdown runs outside the lifecycle; only the watchdog ends this exit");
      co_return;
    }
    // Also the answer for a runner that panicked. The exit continues, but a restart cause now ends
    // in Exit.
    if (answer == 1) {
      VQ_WARN(kLogTarget, "the shutdown timed out; the exit goes on");
      timed_out = true;
    }
  }
  const bool in_time = co_await write_exit_launch_state(*lifecycle, deadline);
  lifecycle->publish_exit_outcome(plan_after_exit(cause, timed_out || !in_time));
}

asio::awaitable<void> unwind_start(std::shared_ptr<Lifecycle> lifecycle) {
  ExitCause cause;
  std::shared_ptr<ExitTracker> tracker;
  {
    std::lock_guard guard(lifecycle->lock_);
    cause = lifecycle->cause_ == ExitCause::none ? ExitCause::start_exit : lifecycle->cause_;
    // A null tracker from here on means that no mark is written: the cause skips it, the start
    // failed, or there is no tracker.
    if (!skips_clean_exit_mark(cause) && !lifecycle->start_failed_) tracker = lifecycle->tracker_;
  }
  const rt::Instant deadline = lifecycle->exit_deadline();
  bool unclean = false;

  rt::JoinHandle<bool> mark;
  if (tracker) {
    // The executor is fetched on its own: the braced note beside a co_await would be destroyed twice by g++ 12.
    const auto executor = co_await asio::this_coro::executor;
    // Spawned so that the mark runs alongside the teardowns and they need not wait for it; its
    // result is collected after the loop.
    mark = rt::spawn(executor, guarded_mark(tracker->clean_exit_mark()), {kLogTarget, "the clean-exit mark panicked"});
  }

  for (;;) {
    std::optional<Teardown> next;
    {
      // Taken anew for each teardown and released before it runs, so one registered in the
      // meantime is still picked up. The last registered runs first.
      std::lock_guard guard(lifecycle->lock_);
      if (lifecycle->teardowns_.empty()) {
        // Cleared under the same lock that found the list empty, so no teardown can slip in
        // between the check and the change.
        lifecycle->accepting_ = false;
        break;
      }
      next.emplace(std::move(lifecycle->teardowns_.back()));
      lifecycle->teardowns_.pop_back();
    }
    co_await run_teardown(*lifecycle, std::move(*next), deadline, unclean);
  }

  if (mark) {
    rt::Clock& clock = lifecycle->clock();
    auto won = co_await rt::select_biased(mark.wait(), clock.sleep_until(deadline));
    if (won.index() == 1) {
      VQ_WARN(kLogTarget, "the clean-exit mark did not finish in time");
    } else {
      auto end = mark.take();
      // Covers a task without a result, one that ended without a value, and a mark that answered
      // false. Neither this nor a late mark sets unclean, so a restart can still follow.
      if (!end || !end->has_value() || !**end) VQ_WARN(kLogTarget, "the clean-exit mark failed");
    }
  }

  const bool in_time = co_await write_exit_launch_state(*lifecycle, deadline);
  lifecycle->publish_exit_outcome(plan_after_exit(cause, unclean || !in_time));
}

}  // namespace desktop_core::app::lifecycle
