/*
 * Drives a lifecycle from start through hand-over, exit and finalisation on virtual time and
 * checks the phase, cause, plan, watchdog and log lines it leaves. Spawned work moves only when a
 * test drives the io_context through settle, run or run_virtual, so expectations on its results
 * come after such a call. Teardowns belong to the start: an abandoned start runs them, while a
 * hand-over drops them and leaves the exit to the runner. The table tests build a new harness for
 * each row, so no phase, cause or plan carries over from one row to the next.
 */
#include "core/app/lifecycle/lifecycle.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/lifecycle/exit_watch.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"

namespace lifecycle_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The returned teardown keeps a view of the name and a reference to the vector, so both must
// outlive it; the callers pass string literals. Its body runs only when awaited, so a name missing
// from the vector means that the teardown did not run.
lc::Teardown recording_teardown(std::string_view name, std::vector<std::string>& ran) {
  return lc::Teardown::make_plain(name, [name, &ran]() -> asio::awaitable<void> {
    ran.emplace_back(name);
    co_return;
  });
}

struct Observed {
  lc::ExitPhase phase;
  lc::ExitCause cause;
  bool token_cancelled;
  bool closing;
  bool under_way;
  int watchdog_starts;
  int runner_starts;
  std::vector<std::string> teardowns_run;
};

struct Transitions : Harness {
  Observed observe() {
    settle();
    return {lifecycle->phase(),
            lifecycle->cause(),
            lifecycle->exit_token().is_cancelled(),
            lifecycle->closing_flags()->is_closing(),
            lifecycle->exit_under_way().get().exit_under_way,
            watchdog_starts,
            runner_starts,
            ran};
  }
  // Does not wait for the plan: in a row that still owes the unwinding none is published, so a
  // wait for the request's answer would not end there.
  void request(lc::ExitCause cause) {
    rt::spawn(io.get_executor(), lifecycle->request_exit(cause), kNote);
    settle();
  }
  std::vector<std::string> ran;
};

// Each row brings a new lifecycle into a phase, applies its event and compares what is left.
// Teardown a is registered before b, so the expected order b, a shows that unwinding runs the last
// registered first.
TEST(LifecycleTransitions, EachPhaseAnswersEachEventAsItsRowSays) {
  using P = lc::ExitPhase;
  using C = lc::ExitCause;
  struct Case {
    const char* name;
    std::function<void(Transitions&)> act;
    P phase;
    C cause;
    bool exiting;  // token cancelled, closing, exit under way
    int watchdog_starts;
    int runner_starts;
    std::vector<std::string> teardowns_run;
  };
  // An ASSERT only returns from the function it stands in, here the lambda, so after a failed
  // hand-over the row still goes on to its checks.
  auto hand_over = [](Transitions& t) { ASSERT_TRUE(t.lifecycle->hand_over_start(t.runner()).has_value()); };
  const Case cases[] = {
      {"starting, hand-over: running, teardowns dropped unrun", hand_over, P::Running, C::none, false, 0, 0, {}},
      {"starting, exit requested: exiting, the unwinding only owed",
       [](auto& t) { t.request(C::restart); }, P::Exiting, C::restart, true, 1, 0, {}},
      {"starting, start abandoned: exiting with cause 0, unwound",
       [](auto& t) { t.lifecycle->abandon_start(); }, P::Exiting, C::start_exit, true, 1, 0, {"b", "a"}},
      {"running, exit requested: the exit task runs the runner",
       [&](auto& t) {
         hand_over(t);
         t.request(C::loop_ended);
       },
       P::Exiting, C::loop_ended, true, 1, 1, {}},
      {"running, start abandoned: nothing",
       [&](auto& t) {
         hand_over(t);
         EXPECT_TRUE(t.lifecycle->abandon_start());
       },
       P::Running, C::none, false, 0, 0, {}},
      {"exiting with the unwinding owed, start abandoned: unwound once",
       [](auto& t) {
         // The request alone leaves the teardowns waiting. The first abandon runs them and the
         // second finds none left; both answer false, so only the recorded names show that the
         // unwinding happened once.
         t.request(C::exit_without_mark);
         EXPECT_FALSE(t.lifecycle->abandon_start());
         EXPECT_FALSE(t.lifecycle->abandon_start());
       },
       P::Exiting, C::exit_without_mark, true, 1, 0, {"b", "a"}},
      {"exiting, a second request: the first cause stays",
       [](auto& t) {
         t.request(C::restart);
         t.request(C::exit_without_mark);
       },
       P::Exiting, C::restart, true, 1, 0, {}},
      {"exiting, hand-over of the start: refused",
       [](auto& t) {
         t.request(C::restart);
         auto refused = t.lifecycle->hand_over_start(t.runner());
         ASSERT_FALSE(refused.has_value());
         EXPECT_NE(refused.error(), nullptr);
       },
       P::Exiting, C::restart, true, 1, 0, {}},
      {"exiting, hand-over to native before the plan: answers 2",
       [](auto& t) {
         t.request(C::restart);
         // No plan exists while the unwinding is owed, so the phase stays Exiting. The watchdog
         // has been started by then, but starting it is separate from arming its deadline, which
         // waits for a hand-over that succeeds.
         EXPECT_EQ(t.lifecycle->hand_over_to_native(), lc::kNoPlan);
         EXPECT_FALSE(t.lifecycle->watchdog()->armed());
       },
       P::Exiting, C::restart, true, 1, 0, {}},
      {"exiting, hand-over to native with the plan: finalising, armed once",
       [](auto& t) {
         t.request(C::restart);
         // Publishes the plan by hand, since this row has neither a runner nor an unwound start to
         // produce one. RestartAfterShutdown is the 1 that the next call answers.
         t.lifecycle->publish_exit_outcome(lc::ExitKind::RestartAfterShutdown);
         EXPECT_EQ(t.lifecycle->hand_over_to_native(), 1);
         EXPECT_EQ(t.lifecycle->watchdog()->deadline(), t.clock->now() + 5s);
         EXPECT_EQ(t.lifecycle->hand_over_to_native(), lc::kNoPlan);
         EXPECT_EQ(t.lifecycle->exit_state(), 2);
       },
       P::Finalising, C::restart, true, 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transitions t;
    t.lifecycle->register_teardown(recording_teardown("a", t.ran));
    t.lifecycle->register_teardown(recording_teardown("b", t.ran));
    c.act(t);
    const Observed seen = t.observe();
    EXPECT_EQ(seen.phase, c.phase);
    EXPECT_EQ(seen.cause, c.cause);
    EXPECT_EQ(seen.token_cancelled, c.exiting);
    EXPECT_EQ(seen.closing, c.exiting);
    EXPECT_EQ(seen.under_way, c.exiting);
    EXPECT_EQ(seen.watchdog_starts, c.watchdog_starts);
    EXPECT_EQ(seen.runner_starts, c.runner_starts);
    EXPECT_EQ(seen.teardowns_run, c.teardowns_run);
  }
}

TEST_F(LifecycleFixture, TheEndOfAHandedOverStartNeverRequestsTheExit) {
  ASSERT_TRUE(lifecycle->hand_over_start(runner()).has_value());
  const auto answer = run(lifecycle->exit_after_start());
  ASSERT_TRUE(answer.has_value());
  // Two optionals are nested here: the outer one, checked above, says that the task ended with a
  // value; the empty inner one says that no exit came of it.
  EXPECT_EQ(*answer, std::nullopt);
  settle();
  EXPECT_EQ(lifecycle->phase(), lc::ExitPhase::Running);
  EXPECT_FALSE(lifecycle->exit_token().is_cancelled());
  EXPECT_EQ(runner_starts, 0);
  EXPECT_EQ(watchdog_starts, 0);
}

TEST_F(LifecycleFixture, TheEndOfAStartNotHandedOverUnwindsAndAnswersThePlan) {
  std::vector<std::string> ran;
  lifecycle->register_teardown(recording_teardown("config", ran));
  const auto answer = run(lifecycle->exit_after_start());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, lc::ExitKind::Exit);
  EXPECT_THAT(ran, ElementsAre("config"));
  EXPECT_EQ(lifecycle->cause(), lc::ExitCause::start_exit);
}

// Both requests are queued before the io_context runs, and the first in the queue sets the cause.
// exit_without_mark alone ends in Exit, as the watchdog test shows, so RestartAfterShutdown for
// the second request proves that it got the shared plan.
TEST_F(LifecycleFixture, TwoRequestsWaitForOnePlanThatTheFirstCauseDecides) {
  ASSERT_TRUE(lifecycle->hand_over_start(runner()).has_value());
  auto first = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::restart), kNote);
  auto second = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::exit_without_mark), kNote);
  vq_test::run_virtual(io, *clock, [&] { return first.finished() && second.finished(); });
  EXPECT_EQ(first.take()->value(), lc::ExitKind::RestartAfterShutdown);
  EXPECT_EQ(second.take()->value(), lc::ExitKind::RestartAfterShutdown);
  EXPECT_EQ(runner_starts, 1);
}

// Three guards end on the same lifecycle. The first unwinds it, the disarmed one does nothing and
// the third finds the unwinding done. The third still warns, which gives two warnings against one
// teardown run.
TEST_F(LifecycleFixture, ADroppedStartGuardUnwindsOnce) {
  std::vector<std::string> ran;
  lifecycle->register_teardown(recording_teardown("a", ran));
  { lc::StartGuard guard(lifecycle); }
  { lc::StartGuard disarmed(lifecycle); disarmed.disarm(); }
  { lc::StartGuard again(lifecycle); }
  settle();
  EXPECT_EQ(logs.count("WARN desktop_core::app::lifecycle: the start was dropped before it finished; unwinding it"),
            2u);
  EXPECT_THAT(ran, ElementsAre("a"));
  EXPECT_EQ(lifecycle->cause(), lc::ExitCause::start_exit);
  EXPECT_EQ(plan_byte(), 0);
}

TEST_F(LifecycleFixture, RegistrationsAfterTheHandOverAreDroppedUnrun) {
  std::vector<std::string> ran;
  lifecycle->register_teardown(recording_teardown("kept", ran));
  ASSERT_TRUE(lifecycle->hand_over_start(runner()).has_value());
  lifecycle->register_teardown(recording_teardown("late", ran));
  run(lifecycle->request_exit(lc::ExitCause::loop_ended));
  EXPECT_THAT(ran, IsEmpty());
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::app::lifecycle: a teardown registered after the start was handed over; dropped unrun "
      "teardown=late"));
}

// A watchdog that cannot start must not stop the exit. The failing row therefore still reaches the
// native finalisation, but has no re-arm line, since there is no watchdog to re-arm.
TEST(Lifecycle, TheWatchdogLinesTellStartedFailedAndReArmed) {
  struct Case {
    bool fails;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false,
       {"INFO desktop_core::app::lifecycle: watchdog armed",
        "INFO desktop_core::app::lifecycle: watchdog re-armed for finalize",
        "INFO desktop_core::app::lifecycle: exit hands over to the native finalisation plan=Exit"}},
      {true,
       {"WARN desktop_core::app::lifecycle: the watchdog could not be armed; the exit goes on without it",
        "INFO desktop_core::app::lifecycle: exit hands over to the native finalisation plan=Exit"}},
  };
  for (const Case& c : cases) {
    Harness t;
    t.watchdog_fails = c.fails;
    ASSERT_TRUE(t.lifecycle->hand_over_start(t.runner()).has_value());
    EXPECT_EQ(t.run(t.lifecycle->request_exit(lc::ExitCause::exit_without_mark)), lc::ExitKind::Exit);
    EXPECT_EQ(t.lifecycle->hand_over_to_native(), 0);
    EXPECT_EQ(t.lines(), c.lines);
    EXPECT_EQ(t.watchdog_starts, 1);
  }
}

// In every row the late tracker is told that the exit is under way, but it is marked only if the
// start was handed over and the cause is not one of the two without a mark. start_exit appears
// twice to separate these conditions: 1 mark after a hand-over, 0 after an abandoned start.
TEST(Lifecycle, ATrackerAttachedDuringTheExitIsMarkedUnlessTheCauseSkipsIt) {
  struct Case {
    lc::ExitCause cause;
    bool handed_over;  // otherwise the start is abandoned (it failed)
    int marks_now;
  };
  const Case cases[] = {
      {lc::ExitCause::start_exit, true, 1},          {lc::ExitCause::loop_ended, true, 1},
      {lc::ExitCause::restart_without_mark, true, 0}, {lc::ExitCause::exit_without_mark, true, 0},
      {lc::ExitCause::start_exit, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.cause));
    Harness t;
    auto tracker = std::make_shared<vq_test::FakeTracker>(t.clock);
    if (c.handed_over) {
      ASSERT_TRUE(t.lifecycle->hand_over_start(t.runner()).has_value());
      t.run(t.lifecycle->request_exit(c.cause));
    } else {
      t.lifecycle->abandon_start();
      t.settle();
    }
    t.lifecycle->attach_tracker(tracker);
    EXPECT_EQ(tracker->under_way_sets, 1);
    EXPECT_EQ(tracker->marks_now, c.marks_now);
    EXPECT_EQ(t.logs.count("INFO desktop_core::app::lifecycle: the tracker was attached after the exit was "
                           "accepted; marking now"),
              static_cast<std::size_t>(c.marks_now));
  }
}

// A write begun before the exit stays counted while new ones are refused, and leaves the count
// when its handle is released. The handle is reset only after the exit has begun, so the count
// must still go from 1 to 0 during an exit.
TEST_F(LifecycleFixture, StateWritesAreRefusedOnceTheExitIsUnderWay) {
  auto write = lifecycle->begin_state_write();
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(lifecycle->exit_under_way().get().writes, 1u);
  lifecycle->abandon_start();
  EXPECT_FALSE(lifecycle->begin_state_write().has_value());
  write.reset();
  EXPECT_EQ(lifecycle->exit_under_way().get().writes, 0u);
}

// Until the exit begins the deadline moves with the clock. With the exit begun 1 s into the test
// it is fixed at 1 + 14 = 15 s, so after two more seconds it is still 15 s, now 12 s away.
TEST_F(LifecycleFixture, TheExitDeadlineIsFixedWhenTheExitBegins) {
  EXPECT_EQ(lifecycle->exit_deadline(), clock->now() + 14s);
  clock->advance(1s);
  EXPECT_EQ(lifecycle->exit_deadline(), clock->now() + 14s);
  const rt::Instant begun = clock->now();
  lifecycle->abandon_start();
  clock->advance(2s);
  EXPECT_EQ(lifecycle->exit_deadline(), begun + 14s);
  auto notice = lifecycle->exit_notice_port();
  EXPECT_EQ(notice(), static_cast<std::uint8_t>(lc::ExitPhase::Exiting));
}

// Every once-only operation: the first call acts, the second answers "no effect" and the first value stays.
TEST(Lifecycle, EveryOneTimeOperationKeepsTheFirst) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> check;
  };
  const Case cases[] = {
      {"the exit's begin",
       [](auto& t) {
         t.lifecycle->abandon_start();
         t.run(t.lifecycle->request_exit(lc::ExitCause::restart));
         EXPECT_EQ(t.lifecycle->cause(), lc::ExitCause::start_exit);
       }},
      {"the plan's publication",
       [](auto& t) {
         t.lifecycle->publish_exit_outcome(lc::ExitKind::RestartAfterShutdown);
         t.lifecycle->publish_exit_outcome(lc::ExitKind::Exit);
         EXPECT_EQ(t.plan_byte(), 1);
       }},
      {"the watchdog's start",
       [](auto& t) {
         t.lifecycle->abandon_start();
         t.settle();
         EXPECT_EQ(t.lifecycle->hand_over_to_native(), 0);
         EXPECT_EQ(t.watchdog_starts, 1);
       }},
      {"the watchdog's arming",
       [](auto& t) {
         auto watchdog = lc::Watchdog::create({t.clock, false, &never_exit});
         EXPECT_TRUE(watchdog->arm());
         const rt::Instant first = watchdog->deadline();
         // Time has to move here, or a second arming would give the same deadline and go
         // unnoticed.
         t.clock->advance(1s);
         EXPECT_FALSE(watchdog->arm());
         EXPECT_EQ(watchdog->deadline(), first);
       }},
      {"the shutdown's claim",
       [](auto& t) {
         auto flags = t.lifecycle->closing_flags();
         EXPECT_TRUE(flags->claim_shutdown());
         EXPECT_FALSE(flags->claim_shutdown());
       }},
      {"the start's hand-over",
       [](auto& t) {
         EXPECT_TRUE(t.lifecycle->hand_over_start(t.runner()).has_value());
         EXPECT_FALSE(t.lifecycle->hand_over_start(t.runner()).has_value());
       }},
      {"the exit watch's decision and end code",
       [](auto&) {
         auto watch = lc::ExitWatch::create(3, std::nullopt);
         auto seen = watch->subscribe();
         EXPECT_TRUE(watch->decide_once(1));
         EXPECT_FALSE(watch->decide_once(0));
         EXPECT_TRUE(seen.has_changed());
         EXPECT_EQ(watch->value(), (lc::WatchValue{true, 1, lc::kUndecided}));
         watch->publish_end(6);
         EXPECT_EQ(watch->value(), (lc::WatchValue{true, 1, 6}));
         EXPECT_TRUE(watch->set(lc::WatchFlag::cut));
         EXPECT_FALSE(watch->set(lc::WatchFlag::cut));
         EXPECT_TRUE(watch->is(lc::WatchFlag::cut));
         EXPECT_FALSE(watch->is(lc::WatchFlag::launched));
       }},
      {"the swap deadline",
       [](auto& t) {
         auto watch = lc::ExitWatch::create(3, std::nullopt);
         const rt::Instant first = watch->deadline().get_or_set(*t.clock, 15s);
         t.clock->advance(1s);
         // The second call asks for a shorter time and still gets the first deadline. Counted from
         // the first call, it would have set 1 + 1 = 2 s, but the stored 15 s stands.
         EXPECT_EQ(watch->deadline().get_or_set(*t.clock, 1s), first);
         EXPECT_EQ(first, t.clock->now() - 1s + 15s);
       }},
      {"the launch gate: the first of commit and close wins",
       [](auto&) {
         using Gate = lc::ExitWatch::Gate;
         // Whichever side comes first settles the gate. Closing first cancels the token and
         // refuses the commit; committing first makes a later close answer committed and leaves
         // the token uncancelled.
         auto closed = lc::ExitWatch::create(3, std::nullopt);
         EXPECT_EQ(closed->close_gate(), Gate::closed);
         EXPECT_TRUE(closed->token().is_cancelled());
         EXPECT_FALSE(closed->commit_gate());
         EXPECT_EQ(closed->close_gate(), Gate::closed);
         auto committed = lc::ExitWatch::create(3, std::nullopt);
         EXPECT_TRUE(committed->commit_gate());
         EXPECT_FALSE(committed->commit_gate());
         EXPECT_EQ(committed->close_gate(), Gate::committed);
         EXPECT_FALSE(committed->token().is_cancelled());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    c.check(t);
  }
}

}  // namespace
}  // namespace lifecycle_test

namespace lifecycle_test {
namespace {

// The runner answers 0, yet the callback gets RestartAfterShutdown, so the kind follows the cause
// and not that answer. The callback writes to a local vector, so settle has to drive the exit to
// its end before the vector is read.
TEST_F(LifecycleFixture, ExitAndHandOverCallsTheNativeSideWithThePlan) {
  ASSERT_TRUE(lifecycle->hand_over_start(runner(0)).has_value());
  std::vector<lc::ExitKind> native;
  lifecycle->exit_and_hand_over(lc::ExitCause::restart, [&](lc::ExitKind kind) { native.push_back(kind); });
  settle();
  EXPECT_THAT(native, testing::ElementsAre(lc::ExitKind::RestartAfterShutdown));
  EXPECT_EQ(lifecycle->phase(), lc::ExitPhase::Finalising);
  EXPECT_TRUE(lifecycle->watchdog()->armed());
  EXPECT_TRUE(logs.contains(
      "INFO desktop_core::app::lifecycle: exit hands over to the native finalisation plan=RestartAfterShutdown"));
}

}  // namespace
}  // namespace lifecycle_test

namespace lifecycle_test {
namespace {

using StartAnswer = std::optional<std::unique_ptr<lc::ExitRunner>>;

// The outcome of the start decides what run_start does: a runner is handed over, an empty answer
// or an exception unwinds with a warning, and an exit that comes first cuts the start off and
// unwinds it without one.
TEST(LifecycleStart, TheStartRaceHandsOverOrUnwindsByItsOutcome) {
  enum class Start { app, error, panic, overtaken, second };
  struct Case {
    const char* name;
    Start start;
    lc::StartOutcome outcome;
    lc::ExitPhase phase;
    std::vector<std::string> ran;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"started", Start::app, lc::StartOutcome::handed_over, lc::ExitPhase::Running, {}, {}},
      {"failed", Start::error, lc::StartOutcome::failed, lc::ExitPhase::Exiting, {"config"},
       {"WARN desktop_core::app::lifecycle: the start failed; unwinding it"}},
      {"panicked", Start::panic, lc::StartOutcome::panicked, lc::ExitPhase::Exiting, {"config"},
       {"WARN desktop_core::app::lifecycle: the start panicked; unwinding it"}},
      {"overtaken by an exit", Start::overtaken, lc::StartOutcome::unwound, lc::ExitPhase::Exiting, {"config"}, {}},
      {"a second start after the hand-over", Start::second, lc::StartOutcome::unwound, lc::ExitPhase::Running, {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    std::vector<std::string> ran;
    bool dropped = false;
    t.lifecycle->register_teardown(lc::Teardown::make_plain("config", [&ran]() -> asio::awaitable<void> {
      ran.emplace_back("config");
      co_return;
    }));
    // With the start already handed over, run_start cannot hand over its new runner and answers
    // unwound, though the phase stays Running and no teardown runs, as the first hand-over dropped
    // it.
    if (c.start == Start::second) {
      ASSERT_TRUE(t.lifecycle->hand_over_start(t.runner()).has_value());
    }
    // Lives in the coroutine's frame, so its destructor reports that the start has ended, whether
    // by return, by exception or by being cut off.
    struct DropMark {
      bool& dropped;
      ~DropMark() { dropped = true; }
    };
    auto start = [](Harness& t, Start kind, bool& dropped) -> asio::awaitable<StartAnswer> {
      DropMark mark{dropped};
      if (kind == Start::panic) throw std::runtime_error("start");
      if (kind == Start::error) co_return std::nullopt;
      // Waits for a time that does not come, so only an exit can end this start.
      if (kind == Start::overtaken) co_await t.clock->sleep_until(rt::kNever);
      co_return StartAnswer(t.runner());
    };
    auto task = rt::spawn(t.io.get_executor(), t.lifecycle->run_start(start(t, c.start, dropped)), kNote);
    t.settle();
    // After settling, the start is parked in its sleep and its task must still be unfinished. Only
    // then is the exit requested, so it overtakes a start that is already running.
    if (c.start == Start::overtaken) {
      EXPECT_FALSE(task.finished());
      rt::spawn(t.io.get_executor(), t.lifecycle->request_exit(lc::ExitCause::loop_ended), kNote);
    }
    vq_test::run_virtual(t.io, *t.clock, [&] { return task.finished(); });
    ASSERT_TRUE(task.finished());
    EXPECT_EQ(task.take()->value(), c.outcome);
    EXPECT_TRUE(dropped);
    EXPECT_EQ(t.lifecycle->phase(), c.phase);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(t.logs.lines_at_least(desktop_core::log::Level::WARN), c.warns);
    // An unwound start publishes the plan Exit, byte 0; the rows that stay Running have published
    // none.
    EXPECT_EQ(t.plan_byte(), c.phase == lc::ExitPhase::Exiting ? 0 : lc::kNoPlan);
  }
}

}  // namespace
}  // namespace lifecycle_test
