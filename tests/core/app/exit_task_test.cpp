/*
 * Drives the end of a lifecycle on a virtual clock: the unwinding of a start that is given up, and
 * the exit task that decides between ending and restarting. A test attaches a tracker and
 * registers teardowns first, then ends the start through abandon_start, a dropped StartGuard or
 * hand_over_start. An exit requested during the start gets its plan only after that end. Results
 * are read from the order in which teardowns ran, the captured log, the tracker's counters and the
 * plan, as an ExitKind or as its stored byte.
 */
#include "core/app/lifecycle/exit_task.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/app/lifecycle_fixture.hpp"

namespace lifecycle_test {
namespace {

using testing::ElementsAre;
using vq_test::Act;
using vq_test::Script;

// Level and log target in front of each expected warning; the captured lines are compared as whole
// strings, so both must match exactly.
constexpr std::string_view kPrefix = "WARN desktop_core::app::lifecycle: ";

std::string warn(std::string_view text) { return std::string(kPrefix) + std::string(text); }

// Teardowns that record their name (and a drain's duration) when called, then play their script.
struct Recorder {
  // The same virtual clock as the lifecycle's, so a script's waits use up the unwinding's deadline
  // without real time passing.
  std::shared_ptr<rt::Clock> clock;
  // Filled on entry, before the script plays, so a teardown that hangs or panics still shows up
  // here.
  std::vector<std::string> ran;
  // The time left that each drain was handed; plain teardowns get none and add nothing.
  std::vector<rt::Duration> given;

  lc::Teardown plain(std::string_view name, Script script) {
    // The closure keeps a pointer to this Recorder and a view of the name, so the Recorder and the
    // name's characters must outlive the unwinding. The tests pass string literals and keep the
    // Recorder on the stack until they have settled.
    return lc::Teardown::make_plain(name, [this, name, script]() -> asio::awaitable<void> {
      ran.emplace_back(name);
      co_await vq_test::play(*clock, script);
    });
  }
  // timed_out is the drain's own answer after its script has played. It is separate from the
  // deadline: a drain can answer true with time still left, as timeout-drain does.
  lc::Teardown drain(std::string_view name, Script script, bool timed_out = false) {
    return lc::Teardown::make_drain(name, [this, name, script, timed_out](rt::Duration d) -> asio::awaitable<bool> {
      ran.emplace_back(name);
      given.push_back(d);
      co_await vq_test::play(*clock, script);
      co_return timed_out;
    });
  }
};

TEST_F(LifecycleFixture, TheUnwindingRunsTheTeardownsNewestFirstWithinTheDeadline) {
  Recorder rec{clock, {}, {}};
  lifecycle->register_teardown(rec.plain("first-plain", {}));
  lifecycle->register_teardown(rec.drain("old-drain", {}));
  lifecycle->register_teardown(rec.plain("hang-plain", {Act::hang}));
  lifecycle->register_teardown(rec.drain("panic-drain", {Act::panic}));
  lifecycle->register_teardown(rec.drain("timeout-drain", {Act::finish, 2s}, true));
  // Registered last and so run first, with the whole 14 seconds still to spend.
  lifecycle->register_teardown(rec.drain("good-drain", {Act::finish, 1s}));
  const rt::Instant begun = clock->now();
  lifecycle->abandon_start();
  settle();

  // The plain teardown reached after the deadline is still started (and finishes at its first poll); the drain
  // reached then is not.
  EXPECT_THAT(rec.ran, ElementsAre("good-drain", "timeout-drain", "panic-drain", "hang-plain", "first-plain"));
  // One budget is shared by all teardowns. good-drain gets 14s and uses 1s, timeout-drain gets 13s
  // and uses 2s, panic-drain gets 11s and fails without using time. hang-plain then takes the
  // remaining 11s, which leaves old-drain nothing, so it is missing here and in ran.
  EXPECT_THAT(rec.given, ElementsAre(14s, 13s, 11s));
  EXPECT_EQ(clock->now(), begun + 14s);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO desktop_core::app::lifecycle: watchdog armed",
                         warn("a start drain timed out; the unwinding goes on teardown=timeout-drain"),
                         warn("a start teardown panicked; the unwinding goes on teardown=panic-drain"),
                         warn("a start teardown was cut at the exit deadline; the unwinding goes on "
                              "teardown=hang-plain"),
                         warn("no time left for a start drain; the unwinding goes on teardown=old-drain"),
                     }));
  // Byte 0 is the plain exit; a restart is stored as 1.
  EXPECT_EQ(plan_byte(), 0);
}

// hang is newer, runs first and uses up the whole deadline. waits is still started, but its 1ms
// wait can't be served any more, so even a short wait ends in the cut. A plain teardown that never
// waits would have finished.
TEST_F(LifecycleFixture, APlainTeardownReachedWithNoTimeLeftIsCutAtItsFirstWait) {
  Recorder rec{clock, {}, {}};
  lifecycle->register_teardown(rec.plain("waits", {Act::finish, 1ms}));
  lifecycle->register_teardown(rec.plain("hang", {Act::hang}));
  lifecycle->abandon_start();
  settle();
  EXPECT_THAT(rec.ran, ElementsAre("hang", "waits"));
  EXPECT_TRUE(logs.contains(warn("a start teardown was cut at the exit deadline; the unwinding goes on teardown=waits")));
}

TEST_F(LifecycleFixture, ATeardownRegisteredDuringTheUnwindingRunsNext) {
  Recorder rec{clock, {}, {}};
  lifecycle->register_teardown(rec.plain("a", {}));
  // Captures by reference, which holds because settle() runs the unwinding before this test's
  // locals go away.
  lifecycle->register_teardown(lc::Teardown::make_plain("b", [&]() -> asio::awaitable<void> {
    rec.ran.emplace_back("b");
    // Registered while b runs and a is still waiting; as the newest entry it goes ahead of a.
    lifecycle->register_teardown(rec.plain("late", {}));
    co_return;
  }));
  lifecycle->abandon_start();
  settle();
  EXPECT_THAT(rec.ran, ElementsAre("b", "late", "a"));
  // The unwinding has ended by now, so nothing is left to run this one: it is dropped and named in
  // the log.
  lifecycle->register_teardown(rec.plain("after", {}));
  EXPECT_TRUE(logs.contains(warn("a teardown registered after the start was handed over; dropped unrun teardown=after")));
}

TEST_F(LifecycleFixture, ARestartRequestedDuringTheStartUnwindsAndRestartsWhenClean) {
  auto tracker = std::make_shared<vq_test::FakeTracker>(clock);
  lifecycle->attach_tracker(tracker);
  Recorder rec{clock, {}, {}};
  lifecycle->register_teardown(rec.drain("updater", {Act::finish, 1s}));
  // The request comes before the start has ended, so the task must hold back its plan until the
  // unwinding is done.
  auto plan = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::restart), kNote);
  settle();
  EXPECT_TRUE(rec.ran.empty());  // owed to the start's end
  EXPECT_FALSE(lifecycle->abandon_start());
  // Moves virtual time on until the plan is there; the updater drain alone needs 1s of it.
  vq_test::run_virtual(io, *clock, [&] { return plan.finished(); });
  EXPECT_EQ(plan.take()->value(), lc::ExitKind::RestartAfterShutdown);
  EXPECT_THAT(rec.ran, ElementsAre("updater"));
  // A requested restart writes the clean-exit mark, once; a start that is merely dropped makes
  // none.
  EXPECT_EQ(tracker->marks_written, 1);
}

TEST_F(LifecycleFixture, AStartDroppedWhileStartingWritesNoCleanExitMark) {
  auto tracker = std::make_shared<vq_test::FakeTracker>(clock);
  lifecycle->attach_tracker(tracker);
  { lc::StartGuard guard(lifecycle); }
  settle();
  EXPECT_EQ(tracker->marks_made, 0);
  // The tracker is still told once that the exit is under way, although no mark follows.
  EXPECT_EQ(tracker->under_way_sets, 1);
  EXPECT_EQ(plan_byte(), 0);
}

TEST(ExitUnwinding, ReportsAMarkThatIsLateOrFails) {
  struct Case {
    Script mark;
    const char* line;
  };
  const Case cases[] = {
      {{Act::hang}, "the clean-exit mark did not finish in time"},
      {{Act::panic}, "the clean-exit mark failed"},
  };
  for (const Case& c : cases) {
    // A harness for each case, because clock, log and lifecycle are used up by one exit.
    Harness t;
    auto tracker = std::make_shared<vq_test::FakeTracker>(t.clock);
    // Set before the exit is requested, so that the mark already plays this script when the exit
    // task reaches it.
    tracker->mark_script = c.mark;
    t.lifecycle->attach_tracker(tracker);
    auto plan = rt::spawn(t.io.get_executor(), t.lifecycle->request_exit(lc::ExitCause::restart), kNote);
    t.settle();
    t.lifecycle->abandon_start();
    vq_test::run_virtual(t.io, *t.clock, [&] { return plan.finished(); });
    EXPECT_TRUE(t.logs.contains(warn(c.line))) << testing::PrintToString(t.logs.lines());
    // A hung mark holds a write in flight, so the exit is not clean; a failed one left the gate.
    EXPECT_EQ(plan.take()->value(),
              c.mark.act == Act::hang ? lc::ExitKind::Exit : lc::ExitKind::RestartAfterShutdown);
  }
}

TEST(PlanAfterExit, OnlyARestartCauseWithACleanExitRestarts) {
  using C = lc::ExitCause;
  struct Case {
    C cause;
    bool unclean;
    lc::ExitKind plan;
  };
  // Each cause appears with a clean and an unclean exit. The flag changes the plan only for the
  // two restart causes; the others give Exit either way.
  const Case cases[] = {
      {C::start_exit, false, lc::ExitKind::Exit},
      {C::start_exit, true, lc::ExitKind::Exit},
      {C::restart, false, lc::ExitKind::RestartAfterShutdown},
      {C::restart, true, lc::ExitKind::Exit},
      {C::restart_without_mark, false, lc::ExitKind::RestartAfterShutdown},
      {C::restart_without_mark, true, lc::ExitKind::Exit},
      {C::loop_ended, false, lc::ExitKind::Exit},
      {C::loop_ended, true, lc::ExitKind::Exit},
      {C::exit_without_mark, false, lc::ExitKind::Exit},
      {C::exit_without_mark, true, lc::ExitKind::Exit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.cause) << " unclean " << c.unclean);
    // One capture per case, so the lines compared below come from this single call.
    vq_test::LogCapture logs;
    EXPECT_EQ(lc::plan_after_exit(c.cause, c.unclean), c.plan);
    const bool restart_cause = c.cause == C::restart || c.cause == C::restart_without_mark;
    // The warning tells of a restart that was refused. An unclean exit with another cause ends the
    // process anyway and logs nothing.
    EXPECT_EQ(logs.lines(), restart_cause && c.unclean
                                ? std::vector<std::string>{warn(
                                      "the exit did not finish cleanly; no restart, the process ends")}
                                : std::vector<std::string>{});
  }
}

TEST(ExitTask, PlansByTheShutdownsAnswer) {
  struct Case {
    const char* name;
    // What the runner reports: 0 finished, 1 timed out, 2 the shutdown runs elsewhere.
    std::optional<std::uint8_t> answer;  // none: no runner stored
    lc::ExitCause cause;
    // Expected plan byte: 0 exit, 1 restart, or kNoPlan when the exit task must leave the decision
    // open.
    std::uint8_t plan;
    std::vector<std::string> warns;
  };
  const Case cases[] = {
      {"finished, restart", 0, lc::ExitCause::restart, 1, {}},
      {"timed out, restart",
       1,
       lc::ExitCause::restart,
       0,
       {warn("the shutdown timed out; the exit goes on"),
        warn("the exit did not finish cleanly; no restart, the process ends")}},
      {"ran elsewhere: no plan",
       2,
       lc::ExitCause::restart,
       lc::kNoPlan,
       {warn("the shutdown runs outside the lifecycle; only the watchdog ends this exit")}},
      {"no runner, restart", std::nullopt, lc::ExitCause::restart, 1, {}},
      {"no runner, loop ended", std::nullopt, lc::ExitCause::loop_ended, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness t;
    auto tracker = std::make_shared<vq_test::FakeTracker>(t.clock);
    t.lifecycle->attach_tracker(tracker);
    std::unique_ptr<lc::ExitRunner> runner;
    // Without an answer the pointer stays null, and handing that over is valid: the exit then goes
    // on without a shutdown and counts as clean.
    if (c.answer) runner = t.runner(*c.answer);
    ASSERT_TRUE(t.lifecycle->hand_over_start(std::move(runner)).has_value());
    // The task's handle is not kept; the plan is read from the stored byte instead.
    rt::spawn(t.io.get_executor(), t.lifecycle->request_exit(c.cause), kNote);
    t.settle();
    EXPECT_EQ(t.plan_byte(), c.plan);
    EXPECT_EQ(t.logs.lines_at_least(desktop_core::log::Level::WARN), c.warns);
    // The runner ran the mark; without a runner the mark is destroyed unrun.
    EXPECT_EQ(tracker->marks_written, c.answer ? 1 : 0);
    EXPECT_EQ(tracker->marks_dropped, c.answer ? 0 : 1);
  }
}

TEST_F(LifecycleFixture, ALaunchStateWriteStillRunningAtTheDeadlineMakesTheExitUnclean) {
  auto tracker = std::make_shared<vq_test::FakeTracker>(clock);
  lifecycle->attach_tracker(tracker);
  // The runner answers 0, finished, so only the open write can make this exit unclean.
  ASSERT_TRUE(lifecycle->hand_over_start(runner(0)).has_value());
  auto own = lifecycle->begin_state_write();
  // Never ended in this test, so the exit waits the full 14s for it. With restart_without_mark a
  // clean exit would have restarted; the one write left over turns the plan into Exit.
  tracker->begin_write();
  const rt::Instant begun = clock->now();
  auto plan = rt::spawn(io.get_executor(), lifecycle->request_exit(lc::ExitCause::restart_without_mark), kNote);
  settle();
  own.reset();  // the lifecycle's own write ends; the tracker's never does
  settle();
  ASSERT_TRUE(plan.finished());
  EXPECT_EQ(plan.take()->value(), lc::ExitKind::Exit);
  EXPECT_EQ(clock->now(), begun + 14s);
  EXPECT_EQ(logs.lines_at_least(desktop_core::log::Level::WARN),
            (std::vector<std::string>{warn("a launch-state write did not finish in time"),
                                      warn("the exit did not finish cleanly; no restart, the process ends")}));
}

}  // namespace
}  // namespace lifecycle_test
