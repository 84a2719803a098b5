// The schedule on the virtual clock, the sweep step and the discard step.

#include "core/updater/machine/schedule.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/updater/machine/machine_rig.hpp"

namespace {

using namespace machine_rig;
using testing::ElementsAre;
using testing::IsEmpty;

// The hours after the binding at which each run began.
std::vector<rt::Duration> hours_after(const std::vector<rt::Instant>& starts, rt::Instant bound) {
  std::vector<rt::Duration> out;
  for (const rt::Instant at : starts) out.push_back(at - bound);
  return out;
}

// In the second row the run that starts at 6 h takes 7 h, so the tick at 12 h falls inside it and
// is dropped. The next run starts at 18 h, not at 13 h when the long run ends.
TEST(UpdaterSchedule, ChecksFromTheBindingOnAGridOfSixHoursSkippingTicksMissedDuringARun) {
  const struct {
    const char* what;
    std::vector<rt::Duration> takes;  // of each run
    std::vector<rt::Duration> starts;
  } rows[] = {
      {"quick runs", {0h, 0h, 0h}, {0h, 6h, 12h}},
      {"a run from 6 h to 13 h", {0h, 7h, 0h}, {0h, 6h, 18h}},
  };
  for (const auto& row : rows) {
    Rig rig;
    for (const rt::Duration takes : row.takes) rig.scripts.push_back({Script::End::up_to_date, takes});
    auto scheduled = rig.spawn(um::schedule(rig.machine));
    rig.settle();
    rig.clock->advance(1h);  // nothing before the binding
    rig.settle();
    EXPECT_THAT(rig.starts, IsEmpty()) << row.what;
    // The clock stands an hour past the spawn here. A grid counted from the spawn would put its
    // second tick 5 h after this instant and fail the rows.
    const rt::Instant bound = rig.clock->now();
    rig.bind();
    // Waiting for the count to fall back to 0 as well keeps the loop from stopping while the last
    // run is still under way.
    rig.run_until([&] { return rig.starts.size() == row.starts.size() && rig.machine->gate().value().count == 0; });
    EXPECT_EQ(hours_after(rig.starts, bound), row.starts) << row.what;
    EXPECT_FALSE(scheduled.finished()) << row.what;
  }
}

TEST(UpdaterSchedule, AMachineHasOneScheduleAndTheDrainEndsIt) {
  Rig rig;
  auto first = rig.spawn(um::schedule(rig.machine));
  auto second = rig.spawn(um::schedule(rig.machine));
  rig.settle();
  EXPECT_TRUE(second.finished());
  EXPECT_FALSE(first.finished());
  EXPECT_EQ(rig.logs.count(line("DEBUG", "updater: the schedule already runs")), 1u);

  // The rig was never bound, so the drain has to end a schedule that has not made its first check.
  auto drained = rig.spawn(rig.machine->drain(2s));
  rig.settle();
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(drained.finished());
  EXPECT_THAT(rig.starts, IsEmpty());
}

TEST(UpdaterSchedule, ATickWhileAUserCheckRunsJoinsIt) {
  Rig rig;
  rig.bind();
  rig.script = {Script::End::fail, 1h};
  auto user = rig.check();
  rig.settle();
  // The rig is already bound, so the first tick falls due inside the user's run of 1 h. One start
  // and one notice show that the tick began no run of its own.
  auto scheduled = rig.spawn(um::schedule(rig.machine));
  rig.run_until([&] { return user.finished(); });
  EXPECT_EQ(rig.starts.size(), 1u);
  EXPECT_THAT(rig.notices->seen(), ElementsAre("check_failed de"));
}

TEST(UpdaterSweep, SweepsWithTheFlagAndReportsASweepThatDidNotFinish) {
  Rig rig;
  // Opened up front so that no sweep here waits; settling after each spawn keeps the recorded
  // calls in order.
  rig.hold.open();
  auto all = rig.spawn(rig.machine->sweep(0));
  rig.settle();
  auto candidates = rig.spawn(rig.machine->sweep(1));
  rig.settle();
  rig.backend->fail_sweep = true;
  auto failing = rig.spawn(rig.machine->sweep(0));
  rig.settle();
  EXPECT_TRUE(all.finished() && candidates.finished() && failing.finished());
  EXPECT_THAT(rig.backend->calls(), ElementsAre("sweep all", "sweep candidates", "sweep all"));
  EXPECT_EQ(rig.logs.count(line("WARN", "updater: a sweep did not finish code=sweep_panicked")), 1u);
  EXPECT_EQ(rig.machine->gate().value().count, 0u);
}

TEST(UpdaterSweep, ADrainWaitsForASweepInProgress) {
  Rig rig;
  // The hold is still closed, so this sweep stays in progress until the test opens it, and the
  // drain waits with it.
  auto swept = rig.spawn(rig.machine->sweep(1));
  rig.settle();
  auto drained = rig.spawn(rig.machine->drain(2s));
  rig.settle();
  EXPECT_FALSE(drained.finished());
  rig.hold.open();
  rig.settle();
  ASSERT_TRUE(drained.finished());
  EXPECT_EQ(drained.take()->value(), std::nullopt);
}

TEST(UpdaterDiscards, AFailedDiscardIsReportedOnceAndTheNextIsStillAwaited) {
  Rig rig;
  rig.machine->discard_later(candidate("broken"));
  rig.machine->discard_later(candidate("slow"));
  rig.settle();
  auto step = rig.spawn(um::discard_step(rig.machine));
  rig.settle();
  // The first discard's failure is already logged, yet the step goes on waiting, because the
  // second is stuck at the closed hold.
  EXPECT_FALSE(step.finished());
  EXPECT_EQ(rig.logs.count(line("WARN", "updater: a discard did not finish code=discard_panicked")), 1u);
  rig.hold.open();
  rig.settle();
  EXPECT_TRUE(step.finished());
  EXPECT_THAT(rig.backend->calls(), ElementsAre("discard broken", "discard slow"));
  EXPECT_EQ(rig.logs.count(line("WARN", "updater: a discard did not finish code=discard_panicked")), 1u);
  EXPECT_EQ(rig.machine->gate().value().count, 0u);

  // Both discards have been awaited, so a second step finds none left and ends.
  auto empty = rig.spawn(um::discard_step(rig.machine));
  vq_test::drain(rig.io);
  EXPECT_TRUE(empty.finished());
}

}  // namespace
