/*
 * Drives an app from its start through a single exit to the native finalisation. run_start races
 * the start against the exit token, then hands it over or has it unwound; request_exit and
 * abandon_start move the phase to Exiting and spawn the exit task or the unwinding. The plan goes
 * out through publish_exit_outcome, which wakes the callers in await_plan, and hand_over_to_native
 * then claims it and arms the watchdog. Decisions are taken under lock_; spawning, logging and the
 * watchdog lock wait until it is released.
 */
#include "core/app/lifecycle/lifecycle.hpp"

#include <utility>

#include "core/app/lifecycle/exit_task.hpp"
#include "core/app/shutdown/guarded.hpp"
#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::app::lifecycle {

namespace {

asio::awaitable<void> finished_at_once() { co_return; }

}  // namespace

std::string_view display(ExitKind kind) {
  return kind == ExitKind::RestartAfterShutdown ? "RestartAfterShutdown" : "Exit";
}

bool skips_clean_exit_mark(ExitCause cause) {
  return cause == ExitCause::restart_without_mark || cause == ExitCause::exit_without_mark;
}

std::function<bool()> ClosingFlags::closing_reader(std::shared_ptr<const ClosingFlags> flags) {
  return [flags = std::move(flags)] { return flags->is_closing(); };
}

Teardown Teardown::make_plain(std::string_view name, PlainAction action) {
  Teardown teardown;
  teardown.kind = TeardownKind::plain;
  teardown.name = name;
  teardown.plain = std::move(action);
  return teardown;
}

Teardown Teardown::make_drain(std::string_view name, DrainAction action) {
  Teardown teardown;
  teardown.kind = TeardownKind::drain;
  teardown.name = name;
  teardown.drain = std::move(action);
  return teardown;
}

Teardown Teardown::marker(std::string_view name) { return make_plain(name, [] { return finished_at_once(); }); }

StateWrite::~StateWrite() {
  if (!watch_) return;
  watch_->send_if_modified([](ExitUnderWay& state) {
    // The count is unsigned: lowering it at 0 would wrap to a huge value, and a wait for 0 would
    // not end.
    if (state.writes == 0) return false;
    --state.writes;
    return true;
  });
}

Lifecycle::Lifecycle(LifecycleOptions options)
    : executor_(std::move(options.executor)),
      clock_(std::move(options.clock)),
      budget_(options.exit_budget),
      watchdog_starter_(std::move(options.watchdog_starter)),
      under_way_tx_(rt::make_watch<ExitUnderWay>({}).first),
      plan_tx_(rt::make_watch<std::uint8_t>(kNoPlan).first) {}

std::shared_ptr<Lifecycle> Lifecycle::create(LifecycleOptions options) {
  return std::make_shared<Lifecycle>(std::move(options));
}

void Lifecycle::register_teardown(Teardown teardown) {
  {
    std::lock_guard guard(lock_);
    // Tests accepting_ and not the phase: begin_exit_locked leaves accepting_ alone, so a start
    // overtaken by the exit can still register a part that needs undoing.
    if (accepting_) {
      teardowns_.push_back(std::move(teardown));
      return;
    }
  }
  VQ_WARN(kLogTarget, "a teardown registered after the start was handed over; dropped unrun",
          {"teardown", teardown.name});
}

std::expected<void, std::unique_ptr<ExitRunner>> Lifecycle::hand_over_start(std::unique_ptr<ExitRunner> runner) {
  // Declared before the locked block so that the old teardowns and runner are destroyed after
  // lock_ is released; their destructors may run captured code that calls back into the lifecycle.
  std::vector<Teardown> dropped;
  std::unique_ptr<ExitRunner> previous;
  {
    std::lock_guard guard(lock_);
    if (phase_ != ExitPhase::Starting) return std::unexpected(std::move(runner));
    phase_ = ExitPhase::Running;
    accepting_ = false;
    previous = std::exchange(runner_, std::move(runner));
    dropped = std::exchange(teardowns_, {});
  }
  return {};
}

std::uint8_t Lifecycle::exit_state() const {
  std::lock_guard guard(lock_);
  switch (phase_) {
    case ExitPhase::Exiting:
      return 1;
    case ExitPhase::Finalising:
      return 2;
    default:
      return 0;
  }
}

ExitPhase Lifecycle::phase() const {
  std::lock_guard guard(lock_);
  return phase_;
}

ExitCause Lifecycle::cause() const {
  std::lock_guard guard(lock_);
  return cause_;
}

std::optional<StateWrite> Lifecycle::begin_state_write() {
  // The check and the count are one update: a write is either counted before the flag is set, and
  // so waited for, or refused.
  const bool entered = under_way_tx_.send_if_modified([](ExitUnderWay& state) {
    if (state.exit_under_way) return false;
    ++state.writes;
    return true;
  });
  if (!entered) return std::nullopt;
  return std::optional<StateWrite>(std::in_place, under_way_tx_);
}

// Answers the raw phase byte, which differs from exit_state(): Exiting is 2 here and 1 there.
std::function<std::uint8_t()> Lifecycle::exit_notice_port() {
  return [self = shared_from_this()] {
    std::lock_guard guard(self->lock_);
    return static_cast<std::uint8_t>(self->phase_);
  };
}

// The caller holds lock_ and has seen Starting or Running, so cause and deadline are stored once.
// With the default budget, an exit begun at 100 s gets the deadline 114 s.
void Lifecycle::begin_exit_locked(ExitCause cause) {
  phase_ = ExitPhase::Exiting;
  cause_ = cause;
  deadline_ = add_or_now(clock_->now(), budget_);
  closing_->set_closing();
  // Runs the token's callbacks with lock_ held, so a callback must not call a method that takes
  // lock_.
  exit_token_.cancel();
  // exchange answers the old flag: the first call gets false and wakes the watchers, a repeat gets
  // true and wakes nobody.
  under_way_tx_.send_if_modified([](ExitUnderWay& state) { return !std::exchange(state.exit_under_way, true); });
  if (tracker_) tracker_->set_exit_under_way();
}

// Makes one attempt for the whole lifecycle: a failure is stored as state 2 and not retried. An
// empty starter and a starter that answers a null watchdog both count as failures.
Lifecycle::WatchdogNews Lifecycle::ensure_watchdog_locked() {
  if (watchdog_state_ != 0) return WatchdogNews::none;
  auto started = watchdog_starter_ ? watchdog_starter_()
                                   : std::expected<std::shared_ptr<Watchdog>, std::error_code>(
                                         std::unexpected(std::make_error_code(std::errc::not_supported)));
  if (started && *started) {
    watchdog_state_ = 1;
    watchdog_ = std::move(*started);
    return WatchdogNews::started;
  }
  watchdog_state_ = 2;
  return WatchdogNews::failed;
}

void Lifecycle::log_watchdog_news(WatchdogNews news) {
  if (news == WatchdogNews::started) VQ_INFO(kLogTarget, "watchdog armed");
  if (news == WatchdogNews::failed) VQ_WARN(kLogTarget, "the watchdog could not be armed; the exit goes on without it");
}

void Lifecycle::ensure_watchdog() {
  WatchdogNews news;
  {
    std::lock_guard guard(watchdog_lock_);
    news = ensure_watchdog_locked();
  }
  log_watchdog_news(news);
}

std::shared_ptr<Watchdog> Lifecycle::watchdog() const {
  std::lock_guard guard(watchdog_lock_);
  return watchdog_;
}

void Lifecycle::spawn_unwinding() {
  rt::spawn(executor_, unwind_start(shared_from_this()), {kLogTarget, "the unwinding task panicked"});
}

// Before the exit, storing the tracker is enough, as begin_exit_locked will set its flag. During
// the exit that call has already passed, so the flag is set here, and the mark is written too
// unless the cause skips it (2 or 4) or the start failed.
void Lifecycle::attach_tracker(std::shared_ptr<ExitTracker> tracker) {
  bool mark_now = false;
  {
    std::lock_guard guard(lock_);
    tracker_ = tracker;
    if (phase_ == ExitPhase::Starting || phase_ == ExitPhase::Running || !tracker) return;
    tracker->set_exit_under_way();
    mark_now = cause_ != ExitCause::none && !skips_clean_exit_mark(cause_) && !start_failed_;
  }
  if (mark_now) {
    VQ_INFO(kLogTarget, "the tracker was attached after the exit was accepted; marking now");
    tracker->mark_clean_exit_now();
  }
}

asio::awaitable<StartOutcome> Lifecycle::run_start(
    asio::awaitable<std::optional<std::unique_ptr<ExitRunner>>> start) {
  StartOutcome outcome = StartOutcome::unwound;
  {
    // Covers the destruction of this coroutine while it is suspended in the race: the guard's
    // destructor then abandons the start. Once the race has answered, the code below takes over
    // that duty.
    StartGuard guard(shared_from_this());
    auto won = co_await rt::select_biased(exit_token_.cancelled(), shutdown::guarded(std::move(start)));
    guard.disarm();
    // Index 0 means that the token won, and the outcome stays unwound. It also stays so when
    // hand_over_start refuses the runner because an exit began just before.
    if (won.index() == 1) {
      auto& answer = std::get<1>(won);
      if (!answer) {
        VQ_WARN(kLogTarget, "the start panicked; unwinding it");
        outcome = StartOutcome::panicked;
      } else if (!*answer) {
        VQ_WARN(kLogTarget, "the start failed; unwinding it");
        outcome = StartOutcome::failed;
      } else if (hand_over_start(std::move(**answer))) {
        outcome = StartOutcome::handed_over;
      }
    }
  }
  if (outcome != StartOutcome::handed_over) co_await exit_after_start();
  co_return outcome;
}

// The phase picks the work: the first request begins the exit, and a later one falls to default
// and only waits for the same plan, its own cause ignored.
asio::awaitable<ExitKind> Lifecycle::request_exit(ExitCause cause) {
  bool start_watchdog = false;
  bool spawn_exit = false;
  std::unique_ptr<ExitRunner> runner;
  std::shared_ptr<ExitTracker> tracker;
  {
    std::lock_guard guard(lock_);
    switch (phase_) {
      case ExitPhase::Starting:
        begin_exit_locked(cause);
        // The start may still be running, so the unwinding is only noted as owed; abandon_start
        // spawns it when the start task ends.
        unwind_claim_ = 1;
        start_watchdog = true;
        break;
      case ExitPhase::Running:
        begin_exit_locked(cause);
        runner = std::move(runner_);
        if (!skips_clean_exit_mark(cause) && !start_failed_) tracker = tracker_;
        start_watchdog = true;
        spawn_exit = true;
        break;
      default:
        break;
    }
  }
  if (start_watchdog) ensure_watchdog();
  if (spawn_exit) {
    std::optional<CleanExitMark> mark;
    // Taken before the spawn, so the tracker's gate already counts the mark while the exit task
    // has yet to run.
    if (tracker) mark.emplace(tracker->clean_exit_mark());
    rt::spawn(executor_, run_exit(shared_from_this(), cause, std::move(runner), std::move(mark)),
              {kLogTarget, "the exit task panicked"});
  }
  co_return co_await await_plan();
}

bool Lifecycle::abandon_start() {
  bool handed_over = false;
  bool start_watchdog = false;
  bool unwind = false;
  {
    std::lock_guard guard(lock_);
    switch (phase_) {
      case ExitPhase::Starting:
        begin_exit_locked(ExitCause::start_exit);
        start_failed_ = true;
        unwind_claim_ = 2;
        start_watchdog = true;
        unwind = true;
        break;
      case ExitPhase::Running:
        handed_over = true;
        break;
      case ExitPhase::Exiting:
        // Moving the claim from 1 to 2 under the lock keeps the unwinding single: after
        // request_exit left 1, the first call here spawns it and a second call finds 2 and does
        // not.
        if (unwind_claim_ == 1) {
          unwind_claim_ = 2;
          unwind = true;
        }
        break;
      case ExitPhase::Finalising:
        break;
    }
  }
  if (start_watchdog) ensure_watchdog();
  if (unwind) spawn_unwinding();
  return handed_over;
}

asio::awaitable<std::optional<ExitKind>> Lifecycle::exit_after_start() {
  if (abandon_start()) co_return std::nullopt;
  co_return co_await await_plan();
}

asio::awaitable<ExitKind> Lifecycle::await_plan() {
  // The receiver also sees a plan published earlier, so a late caller does not wait.
  auto plan = plan_tx_.subscribe();
  co_await plan.wait_for([](std::uint8_t value) { return value != kNoPlan; });
  const std::uint8_t value = plan.get();
  co_return value == static_cast<std::uint8_t>(ExitKind::RestartAfterShutdown) ? ExitKind::RestartAfterShutdown
                                                                                : ExitKind::Exit;
}

void Lifecycle::exit_and_hand_over(ExitCause cause, std::function<void(ExitKind)> native) {
  // Captures nothing and takes its values as parameters, which are kept in the coroutine frame;
  // captures would die with the lambda object when this method returns, before the task is done.
  auto task = [](std::shared_ptr<Lifecycle> self, ExitCause cause,
                 std::function<void(ExitKind)> native) -> asio::awaitable<void> {
    co_await self->request_exit(cause);
    const std::uint8_t plan = self->hand_over_to_native();
    // With several hand-over tasks, the first gets the plan and the others get kNoPlan, so native
    // runs for one of them.
    if (plan != kNoPlan && native) native(static_cast<ExitKind>(plan));
  };
  rt::spawn(executor_, task(shared_from_this(), cause, std::move(native)),
            {kLogTarget, "the exit hand-over task panicked"});
}

std::uint8_t Lifecycle::hand_over_to_native() {
  ExitKind plan;
  {
    std::lock_guard guard(lock_);
    if (phase_ != ExitPhase::Exiting || !plan_.is_set()) return kNoPlan;
    // Leaving Exiting is the claim: a second call fails the check above.
    phase_ = ExitPhase::Finalising;
    plan = *plan_.get();
  }
  WatchdogNews news = WatchdogNews::none;
  bool armed = false;
  {
    std::lock_guard guard(watchdog_lock_);
    // The thread that began the exit starts the watchdog after releasing lock_, so this call can
    // get here first and must then start it itself.
    news = ensure_watchdog_locked();
    if (watchdog_) armed = watchdog_->arm();
  }
  log_watchdog_news(news);
  if (armed) VQ_INFO(kLogTarget, "watchdog re-armed for finalize");
  VQ_INFO(kLogTarget, "exit hands over to the native finalisation", {"plan", display(plan)});
  return static_cast<std::uint8_t>(plan);
}

rt::Instant Lifecycle::exit_deadline() const {
  {
    std::lock_guard guard(lock_);
    if (deadline_) return *deadline_;
  }
  return add_or_now(clock_->now(), budget_);
}

void Lifecycle::publish_exit_outcome(ExitKind plan) {
  {
    std::lock_guard guard(lock_);
    // The plan is stored before the watch is sent: a waiter woken by the watch may call
    // hand_over_to_native at once, which needs plan_ to be set.
    if (!plan_.offer(plan)) return;
  }
  plan_tx_.send(static_cast<std::uint8_t>(plan));
}

StartGuard::~StartGuard() {
  if (!armed_ || !lifecycle_) return;
  VQ_WARN(kLogTarget, "the start was dropped before it finished; unwinding it");
  // A destructor cannot await, so this spawns the unwinding and returns without waiting for the
  // plan.
  lifecycle_->abandon_start();
}

}  // namespace desktop_core::app::lifecycle
