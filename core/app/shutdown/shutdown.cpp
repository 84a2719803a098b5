/*
 * Stops the app's services in a fixed order against one deadline: the updater, the outbox, the
 * worker, then the bridges. run() claims the shutdown, fixes the deadline from the budget and puts
 * each service's stop through bounded(), which turns a throw or an overrun into a value so that
 * the sequence goes on. The named steps report failure through step_failed, which sets the result
 * to 1; the bridges and the clean-exit mark only log. The mark is spawned before the steps and
 * awaited after them.
 */
#include "core/app/shutdown/shutdown.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/app/assembly/tasks.hpp"
#include "core/app/lifecycle/watchdog.hpp"
#include "core/app/shutdown/guarded.hpp"
#include "core/app/shutdown/shares.hpp"
#include "core/log/log.hpp"
#include "core/rt/panic_guard.hpp"

namespace desktop_core::app::shutdown {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUpdaterDrain = "updater-drain";
constexpr std::string_view kOutboxFlush = "outbox-flush";
constexpr std::string_view kWorkerStop = "worker-stop";

constexpr rt::Duration kUpdaterShare = 2s;
constexpr rt::Duration kOutboxShare = 3s;

const rt::PanicNote kIntroWriteNote{kLogTarget, "starting the dashboard intro flag write panicked; the exit goes on"};

// The result only ever moves from 0 to 1 here, so a later step that finishes does not hide an
// earlier failure.
void step_failed(std::uint8_t& result, std::string_view step, std::string_view why) {
  VQ_WARN(kLogTarget, "shutdown step did not finish; the exit goes on", {"step", step}, {"why", why});
  result = 1;
}

// A clean-exit mark that cannot panic: true when it ran to its end.
asio::awaitable<bool> mark_task(lifecycle::CleanExitMark mark) {
  // A value means only that the mark returned without throwing. A launch mark that could not be
  // written is logged by the tracker and still gives true here.
  co_return (co_await guarded(std::move(mark))).has_value();
}

struct OutboxHalves {
  std::optional<analytics::outbox::FlushStatus> flush;  // none: the flush threw
  bool intro_done = true;
};

// The guard keeps a throw inside this half: an exception reaching the && would cancel the other
// half and lose its answer.
asio::awaitable<std::optional<analytics::outbox::FlushStatus>> flush_half(AnalyticsPort& analytics,
                                                                          rt::Duration share) {
  co_return co_await guarded(analytics.flush_at_exit(share));
}

asio::awaitable<bool> intro_half(rt::Clock& clock, std::optional<rt::JoinHandle<void>> write, rt::Duration share) {
  auto done = co_await guarded(assembly::await_intro_flag_write(clock, share, std::move(write)));
  // A throw while waiting counts as a write that is not done.
  co_return done.value_or(false);
}

// Both halves of "outbox-flush", polled together; when the step is cut both are cut and have ended when this ends.
asio::awaitable<OutboxHalves> outbox_halves(rt::Clock& clock, AnalyticsPort& analytics,
                                            std::optional<rt::JoinHandle<void>> write, rt::Duration share) {
  using namespace asio::experimental::awaitable_operators;
  auto [flush, intro_done] = co_await (flush_half(analytics, share) && intro_half(clock, std::move(write), share));
  co_return OutboxHalves{flush, intro_done};
}

asio::awaitable<void> clean_exit_wait(rt::Clock& clock, rt::JoinHandle<bool>& task, rt::Instant deadline) {
  // remaining() is zero past the deadline, so the limit is then now itself. The task stands first
  // in the biased select, so a mark that has already ended is still taken.
  const rt::Instant limit = rt::saturating_add(clock.now(), remaining(clock.now(), deadline));
  auto won = co_await rt::select_biased(task.wait(), clock.sleep_until(limit));
  if (won.index() == 1) {
    VQ_WARN(kLogTarget, "the clean-exit mark did not finish in time");
    co_return;
  }
  auto end = task.take();
  // No end, an end without a value and a false from mark_task are all told as one failure.
  if (!end || !end->has_value() || !**end) VQ_WARN(kLogTarget, "the clean-exit mark failed");
}

class ShutdownRunner final : public lifecycle::ExitRunner {
 public:
  ShutdownRunner(std::shared_ptr<rt::Clock> clock, ShutdownTarget target)
      : clock_(std::move(clock)), target_(std::move(target)) {}

  // The frame keeps the flags alive through its own shared_ptr, but the clock and the target are
  // reached through members, so the runner must outlive this awaitable.
  asio::awaitable<std::uint8_t> start(std::shared_ptr<lifecycle::ClosingFlags> flags,
                                      std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget) override {
    co_return co_await run(*clock_, target_, *flags, std::move(mark), budget);
  }

 private:
  std::shared_ptr<rt::Clock> clock_;
  ShutdownTarget target_;
};

}  // namespace

// One guard spans the whole loop, so a signal that throws also ends the signalling of those after
// it.
void dispose_followers(std::vector<StopSignal>& followers) {
  rt::run_guarded({kLogTarget, "disposing the followers panicked; the exit goes on"}, [&] {
    for (StopSignal& signal : followers) {
      // Calling an empty std::move_only_function is undefined, so empty entries are passed over.
      if (signal) signal();
    }
  });
}

asio::awaitable<void> drain_bridges_within(rt::Clock& clock, bridge::scope::BridgeScopePort& bridges,
                                           rt::Duration share) {
  // The port gets less time than the outer limit, so it can time out by itself and still report
  // what is pending. A share of 3 s gives the services 2.95 s and leaves 50 ms before the cut.
  const rt::Duration services = half_share(share);
  const rt::Instant limit = rt::saturating_add(clock.now(), share);
  auto drained = co_await bounded(clock, limit, bridges.drain_bridge_services(services));
  switch (drained.end) {
    case StepEnd::finished:
      if (drained.value->timed_out)
        VQ_WARN(kLogTarget, "the bridges' drain timed out; the usage reports left were cancelled",
                {"pending", drained.value->pending});
      break;
    case StepEnd::panicked:
      VQ_WARN(kLogTarget, "the bridges' drain panicked; the exit goes on");
      break;
    case StepEnd::cut:
      VQ_WARN(kLogTarget, "the bridges' drain was cut at its share; the exit goes on");
      break;
  }
}

asio::awaitable<void> drain_bridges(rt::Clock& clock, bridge::scope::BridgeScopePort& bridges, rt::Instant deadline) {
  const auto left = time_left(clock.now(), deadline);
  if (!left) {
    VQ_WARN(kLogTarget, "the bridges' drain was skipped: no time left");
    co_return;
  }
  co_await drain_bridges_within(clock, bridges, bridges_share(*left));
}

asio::awaitable<std::uint8_t> run(rt::Clock& clock, ShutdownTarget& target, lifecycle::ClosingFlags& flags,
                                  std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget) {
  // Set before the claim, so closing is signalled even by a call that is then refused.
  flags.set_closing();
  if (!flags.claim_shutdown()) co_return 2;  // the mark is dropped unrun with this frame
  // The target holds one alternative, so where full is null the code below goes through reduced
  // without testing it.
  FullTarget* full = std::get_if<FullTarget>(&target);
  ReducedTarget* reduced = std::get_if<ReducedTarget>(&target);
  // First: the dashboard intro flag write, which the outbox flush awaits.
  if (full) rt::run_guarded(kIntroWriteNote, [&] { full->intro_flag->spawn_intro_write_on_exit(); });

  // Fixed once for all steps, so time that one step leaves unused goes to the later ones. A budget
  // too large to represent gives now, which leaves the steps no time.
  const rt::Instant deadline = lifecycle::add_or_now(clock.now(), budget);
  std::uint8_t result = 0;

  rt::JoinHandle<bool> mark_handle;
  if (mark) {
    auto executor = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so the mark can make progress while the steps below wait.
    mark_handle = rt::spawn(executor, mark_task(std::move(*mark)), {kLogTarget, "the clean-exit mark panicked"});
    mark.reset();
  }

  if (full) dispose_followers(full->followers);

  // "updater-drain"
  UpdaterPort& updater = full ? *full->updater : *reduced->updater;
  if (const auto left = time_left(clock.now(), deadline); !left) {
    step_failed(result, kUpdaterDrain, "no time left");
  } else {
    // With 5 s left the updater gets 2 s, with 1.2 s left it gets 1.2 s. The same share is its own
    // time limit and the outer cut, so an overrun may show up as either timed_out or cut; both
    // fail the step.
    const rt::Duration share = std::min(*left, kUpdaterShare);
    auto drained = co_await bounded(clock, rt::saturating_add(clock.now(), share), updater.drain(share));
    if (drained.end == StepEnd::cut) {
      step_failed(result, kUpdaterDrain, "cut at its share");
    } else if (drained.end == StepEnd::panicked) {
      step_failed(result, kUpdaterDrain, "panicked");
    } else if (*drained.value == DrainOutcome::timed_out) {
      step_failed(result, kUpdaterDrain, "timed out");
    }
  }

  // "outbox-flush": never skipped; a zero share cuts it at its first wait.
  {
    // Both halves get this same share because they run side by side: 3 s bounds the pair, not each
    // in turn.
    const rt::Duration share = std::min(remaining(clock.now(), deadline), kOutboxShare);
    AnalyticsPort& analytics = full ? *full->analytics : *reduced->analytics;
    std::optional<rt::JoinHandle<void>> write;
    if (full) write = full->intro_flag->take_pending_write();
    // Whether the write still runs is read from the write itself, so a cut at the very instant the wait ends
    // tells the same as the wait would have.
    const rt::AbortHandle write_probe = write && *write ? write->abort_handle() : rt::AbortHandle();
    auto halves = co_await bounded(clock, rt::saturating_add(clock.now(), share),
                                   outbox_halves(clock, analytics, std::move(write), share));
    const bool write_runs = !write_probe.finished();
    if (halves.end == StepEnd::finished) {
      const OutboxHalves& h = *halves.value;
      // flush_half catches a throwing flush, so it arrives here as a finished step without a
      // status, not as StepEnd::panicked.
      const bool flush_panicked = !h.flush;
      if (flush_panicked) VQ_WARN(kLogTarget, "the analytics outbox flush panicked; the exit goes on");
      // One reason is logged per step, and a running write outranks a panic. If the flush threw
      // and the intro write is still going, the reason is the write; the warning above has already
      // told of the panic.
      if (write_runs || !h.intro_done || (h.flush && h.flush->unfinished)) {
        step_failed(result, kOutboxFlush, "a write still runs");
      } else if (flush_panicked) {
        step_failed(result, kOutboxFlush, "panicked");
      }
    } else if (write_runs) {
      step_failed(result, kOutboxFlush, "a write still runs");
    } else if (halves.end == StepEnd::cut) {
      step_failed(result, kOutboxFlush, "cut at its deadline");
    } else {
      step_failed(result, kOutboxFlush, "panicked");
    }
  }

  // "worker-stop": all the time left.
  if (const auto left = time_left(clock.now(), deadline); !left) {
    step_failed(result, kWorkerStop, "no time left");
  } else if (full && full->worker) {
    auto stopped =
        co_await bounded(clock, rt::saturating_add(clock.now(), *left), assembly::stop_worker(full->worker));
    if (stopped.end == StepEnd::cut) {
      step_failed(result, kWorkerStop, "cut at the total deadline");
    } else if (stopped.end == StepEnd::panicked) {
      step_failed(result, kWorkerStop, "panicked");
    }
  }

  // The bridges' drain.
  if (full) {
    co_await drain_bridges(clock, *full->bridges, deadline);
  } else if (!time_left(clock.now(), deadline)) {
    VQ_WARN(kLogTarget, "the bridges' drain was skipped: no time left");
  }

  if (mark_handle) co_await clean_exit_wait(clock, mark_handle, deadline);
  co_return result;
}

std::unique_ptr<lifecycle::ExitRunner> make_runner(std::shared_ptr<rt::Clock> clock, ShutdownTarget target) {
  return std::make_unique<ShutdownRunner>(std::move(clock), std::move(target));
}

}  // namespace desktop_core::app::shutdown
