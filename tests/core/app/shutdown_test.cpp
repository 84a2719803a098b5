/*
 * Runs the exit sequence on virtual time against fakes and checks which steps were reached, what
 * share of the time each was given, what was logged and how far the clock moved. Harness builds
 * the target from its fakes, and its run() spawns the sequence and pumps the io_context together
 * with the clock until the task ends. A test must script or replace the fakes before the first
 * run(), because the target is built there once and reused. The sequence answers 0 for a complete
 * exit, 1 when the updater, the outbox flush or the worker's stop missed its time, and 2 when it
 * had already run.
 */
#include "core/app/shutdown/shutdown.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/shutdown/shares.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace sd = desktop_core::app::shutdown;
namespace lc = desktop_core::app::lifecycle;
namespace as = desktop_core::app::assembly;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_test::Act;
using vq_test::Script;

const rt::PanicNote kNote{"tests::app", "test task panicked"};

std::string step(std::string_view name, std::string_view why) {
  return "WARN desktop_core::app::shutdown: shutdown step did not finish; the exit goes on step=" + std::string(name) +
         " why=" + std::string(why);
}
std::string warn(std::string_view text) { return "WARN desktop_core::app::shutdown: " + std::string(text); }

struct Harness {
  vq_test::LogCapture logs;
  // The clock outlives the io_context, whose end destroys the frames still waiting on it.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  std::shared_ptr<vq_test::FakeUpdater> updater = std::make_shared<vq_test::FakeUpdater>(clock);
  std::shared_ptr<vq_test::FakeAnalytics> analytics = std::make_shared<vq_test::FakeAnalytics>(clock);
  std::shared_ptr<vq_test::FakeIntroSlot> intro = std::make_shared<vq_test::FakeIntroSlot>(io.get_executor(), clock);
  std::shared_ptr<vq_test::FakeSupervisor> supervisor = std::make_shared<vq_test::FakeSupervisor>();
  std::shared_ptr<vq_test::FakeBridges> bridges = std::make_shared<vq_test::FakeBridges>(clock);
  std::shared_ptr<vq_test::FakeTracker> tracker = std::make_shared<vq_test::FakeTracker>(clock);
  lc::ClosingFlags flags;
  std::vector<std::string> followers_run;
  bool follower_panics = false;
  std::optional<sd::ShutdownTarget> target;

  // By default the worker's stop has already finished, so that step takes no time. Cases about a
  // stop that does not end put in a new FakeSupervisor, which has not had this call.
  Harness() { supervisor->finish_stop(); }

  // The followers capture this, so the Harness must outlive the target. They read follower_panics
  // when they run, but the shared pointers are copied here: a fake replaced after this call is not
  // seen by the target.
  sd::ShutdownTarget full() {
    sd::FullTarget t;
    t.followers.emplace_back([this] { followers_run.emplace_back("window"); });
    t.followers.emplace_back([this] {
      if (follower_panics) throw std::runtime_error("follower");
      followers_run.emplace_back("watch");
    });
    t.followers.emplace_back([this] { followers_run.emplace_back("token"); });
    t.updater = updater;
    t.analytics = analytics;
    t.intro_flag = intro;
    t.worker = std::make_shared<as::WorkerSlot>(as::WorkerSlot{as::WorkerSlotForm::Supervisor, supervisor});
    t.bridges = bridges;
    return t;
  }

  // Spawns one run of the sequence and drives it to its end. Without with_mark the sequence gets
  // an empty mark, as a reduced target has no clean-exit mark to write.
  std::optional<std::uint8_t> run(rt::Duration budget, bool with_mark = true) {
    // Built on the first run and kept, so a second run() meets the same target and flags. A test
    // that emplaces its own target beforehand keeps full() from being used.
    if (!target) target.emplace(full());
    std::optional<lc::CleanExitMark> mark;
    if (with_mark) mark.emplace(tracker->clean_exit_mark());
    auto task = rt::spawn(io.get_executor(), sd::run(*clock, *target, flags, std::move(mark), budget), kNote);
    vq_test::run_virtual(io, *clock, [&] { return task.finished(); });
    auto end = task.take();
    // A task that ended without a value, for instance by a panic, becomes nullopt, which fails a
    // comparison with a number instead of reading an empty result.
    if (!end || !end->has_value()) return std::nullopt;
    return **end;
  }

  std::vector<std::string> warns() const { return logs.lines_at_least(desktop_core::log::Level::WARN); }
};

TEST(Shares, FollowTheirRulesAtTheEdges) {
  struct Case {
    rt::Duration left, bridges, services;
  };
  // The bridges get half of the time left, at most 3 s; the services get that less 50 ms, or half
  // of it where 50 ms would be more than half. So 14 s gives 3 s and 2950 ms, 5 s gives 2500 ms
  // and 2450 ms, and 40 ms gives 20 ms and 10 ms. A last nanosecond stays 1 ns and is not rounded
  // down to no time at all.
  const Case cases[] = {
      {14s, 3s, 2950ms}, {10s, 3s, 2950ms}, {5s, 2500ms, 2450ms}, {3s, 1500ms, 1450ms},
      {1s, 500ms, 450ms}, {40ms, 20ms, 10ms},  {1ns, 1ns, 1ns},       {0ns, 0ns, 0ns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.count());
    EXPECT_EQ(sd::bridges_share(c.left), c.bridges);
    EXPECT_EQ(sd::half_share(sd::bridges_share(c.left)), c.services);
  }
  // The odd nanosecond must survive the subtraction of 50 ms, so the share cannot be worked out in
  // whole milliseconds.
  EXPECT_EQ(sd::half_share(1s + 1ns), 950ms + 1ns);
  const rt::Instant now = rt::Instant(1h);
  // A deadline equal to now already counts as passed. time_left answers nullopt for no time, so a
  // caller can skip the step, while remaining clamps a passed deadline to zero.
  EXPECT_EQ(sd::time_left(now, now), std::nullopt);
  EXPECT_EQ(sd::time_left(now, now - 1s), std::nullopt);
  EXPECT_EQ(sd::time_left(now, now + 1ms), rt::Duration(1ms));
  EXPECT_EQ(sd::remaining(now, now - 1s), rt::Duration::zero());
}

TEST(Shutdown, EachStepGetsItsShareOfTheTimeLeft) {
  struct Case {
    rt::Duration budget;
    std::vector<rt::Duration> updater, flush, services;
    std::vector<std::string> warns;
    std::uint8_t result;
  };
  // The fakes answer at once and the clock stands still, so each step measures its share against
  // the full budget. At 5 s the updater gets min(2 s, 5 s) and the flush min(3 s, 5 s); the
  // bridges get half of 5 s, and 2500 ms less 50 ms leaves the services 2450 ms. At 0 s the
  // updater and the bridges are not called, but the flush still is, with a zero share.
  const Case cases[] = {
      {14s, {2s}, {3s}, {2950ms}, {}, 0},
      {5s, {2s}, {3s}, {2450ms}, {}, 0},
      {1s, {1s}, {1s}, {450ms}, {}, 0},
      {40ms, {40ms}, {40ms}, {10ms}, {}, 0},
      {0s,
       {},
       {0s},
       {},
       {step("updater-drain", "no time left"), step("worker-stop", "no time left"),
        warn("the bridges' drain was skipped: no time left")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget.count());
    Harness h;
    const rt::Instant start = h.clock->now();
    EXPECT_EQ(h.run(c.budget), c.result);
    EXPECT_EQ(h.updater->shares, c.updater);
    EXPECT_EQ(h.analytics->shares, c.flush);
    EXPECT_EQ(h.bridges->shares, c.services);
    EXPECT_EQ(h.warns(), c.warns);
    EXPECT_EQ(h.clock->now(), start);
    EXPECT_THAT(h.followers_run, testing::ElementsAre("window", "watch", "token"));
    EXPECT_TRUE(h.flags.is_closing());
    // With no budget the supervisor is not even asked to stop, though the followers have run and
    // the clean-exit mark is still written.
    EXPECT_EQ(h.supervisor->stops, c.budget > 0s ? 1 : 0);
    EXPECT_EQ(h.tracker->marks_written, 1);
  }
}

TEST(Shutdown, AStepThatMissesItsShareIsReportedAndTheNextStepsStillRun) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::vector<std::string> warns;
    std::uint8_t result;
    rt::Duration elapsed;
    rt::Duration budget = 14s;
  };
  // The results fall into two groups: a miss by the updater, the outbox flush or the worker's stop
  // gives 1, while trouble in the bridges, the followers or the clean-exit mark is logged and
  // leaves 0. The elapsed time shows where a hanging step was cut: 2 s for the updater, 3 s for
  // the flush or the bridges, and the whole 14 s for the worker's stop or the mark.
  const Case cases[] = {
      {"updater hangs", [](Harness& h) { h.updater->script = {Act::hang}; },
       {step("updater-drain", "cut at its share")}, 1, 2s},
      {"updater panics", [](Harness& h) { h.updater->script = {Act::panic}; },
       {step("updater-drain", "panicked")}, 1, 0s},
      {"updater timed out", [](Harness& h) { h.updater->answer = sd::DrainOutcome::timed_out; },
       {step("updater-drain", "timed out")}, 1, 0s},
      {"outbox write still runs", [](Harness& h) { h.analytics->answer.unfinished = true; },
       {step("outbox-flush", "a write still runs")}, 1, 0s},
      {"outbox flush throws", [](Harness& h) { h.analytics->script = {Act::panic}; },
       {warn("the analytics outbox flush panicked; the exit goes on"), step("outbox-flush", "panicked")}, 1, 0s},
      // Of the flush's answer the step reads only unfinished: a file left unwritten is no step that missed.
      {"outbox flush ends unwritten", [](Harness& h) { h.analytics->answer = {0, 5, false, false}; }, {}, 0, 0s},
      {"outbox flush hangs", [](Harness& h) { h.analytics->script = {Act::hang}; },
       {step("outbox-flush", "cut at its deadline")}, 1, 3s},
      {"outbox flush waits with no time left", [](Harness& h) { h.analytics->script = {Act::finish, 1ms}; },
       {step("updater-drain", "no time left"), step("outbox-flush", "cut at its deadline"),
        step("worker-stop", "no time left"), warn("the bridges' drain was skipped: no time left")},
       1, 0s, 0s},
      {"intro flag write outlives the share",
       [](Harness& h) {
         // A pending intro write is awaited inside the outbox step's 3 s share. Cutting it there
         // therefore gives two warnings, its own and the step's, and a result of 1.
         h.intro->pending = true;
         h.intro->script = {Act::hang};
       },
       {"WARN desktop_core::app::assembly: the dashboard intro flag write did not finish in time",
        step("outbox-flush", "a write still runs")},
       1, 3s},
      {"intro flag write within the share",
       [](Harness& h) {
         h.intro->pending = true;
         h.intro->script = {Act::finish, 1s};
       },
       {}, 0, 1s},
      {"worker stop never finishes",
       [](Harness& h) { h.supervisor = std::make_shared<vq_test::FakeSupervisor>(); },
       {step("worker-stop", "cut at the total deadline"), warn("the bridges' drain was skipped: no time left")},
       1, 14s},
      {"worker stop loses its senders",
       [](Harness& h) {
         // Replaced before run() builds the target, so the worker slot receives this supervisor,
         // whose stop has not been finished. The wait then uses up the total budget and leaves
         // nothing for the bridges.
         h.supervisor = std::make_shared<vq_test::FakeSupervisor>();
         // With its sender gone there is no stop left to wait for: the step counts as done, with
         // no warning and no time spent.
         h.supervisor->drop_stop_sender();
       },
       {}, 0, 0s},
      {"bridges time out", [](Harness& h) { h.bridges->answer = {true, 2}; },
       {warn("the bridges' drain timed out; the usage reports left were cancelled pending=2")}, 0, 0s},
      {"bridges panic", [](Harness& h) { h.bridges->script = {Act::panic}; },
       {warn("the bridges' drain panicked; the exit goes on")}, 0, 0s},
      {"bridges hang", [](Harness& h) { h.bridges->script = {Act::hang}; },
       {warn("the bridges' drain was cut at its share; the exit goes on")}, 0, 3s},
      {"a follower panics", [](Harness& h) { h.follower_panics = true; },
       {warn("disposing the followers panicked; the exit goes on")}, 0, 0s},
      {"the clean-exit mark hangs", [](Harness& h) { h.tracker->mark_script = {Act::hang}; },
       {warn("the clean-exit mark did not finish in time")}, 0, 14s},
      {"the clean-exit mark panics", [](Harness& h) { h.tracker->mark_script = {Act::panic}; },
       {warn("the clean-exit mark failed")}, 0, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    const rt::Instant start = h.clock->now();
    EXPECT_EQ(h.run(c.budget), c.result);
    EXPECT_EQ(h.warns(), c.warns);
    EXPECT_EQ(h.clock->now() - start, c.elapsed);
    // Whatever failed, the steps after it were reached.
    if (c.budget > 0s && c.elapsed < 14s) {
      // The guard leaves out the zero-budget case, where the bridges are skipped, and the two
      // cases that last the full 14 s, one of which leaves the bridges no time.
      EXPECT_EQ(h.bridges->shares.size(), 1u);
    }
  }
}

TEST(Shutdown, AStepCutAtItsShareLeavesTheRestTheirShares) {
  Harness h;
  h.updater->script = {Act::hang};
  // One second longer than the 3 s that remain of the 5 s once the updater is cut at 2 s.
  h.analytics->script = {Act::finish, 4s};
  h.run(5s);
  // 2 s to the updater, then min(3 s, 3 s) to the flush, which is cut there; nothing left for the worker.
  EXPECT_EQ(h.analytics->shares, (std::vector<rt::Duration>{3s}));
  EXPECT_TRUE(h.bridges->shares.empty());
  EXPECT_EQ(h.warns(), (std::vector<std::string>{step("updater-drain", "cut at its share"),
                                                 step("outbox-flush", "cut at its deadline"),
                                                 step("worker-stop", "no time left"),
                                                 warn("the bridges' drain was skipped: no time left")}));
}

TEST(Shutdown, ASecondRunDoesNothingAndDropsItsMark) {
  Harness h;
  EXPECT_EQ(h.run(14s), 0);
  // Cleared so that the last check sees the second run's lines alone; that run must log nothing at
  // any level.
  h.logs.clear();
  EXPECT_EQ(h.run(14s), 2);
  EXPECT_EQ(h.updater->shares.size(), 1u);
  EXPECT_EQ(h.supervisor->stops, 1);
  EXPECT_EQ(h.tracker->marks_written, 1);
  // The second run still receives a mark of its own and must destroy it without running it, so one
  // mark is written and one dropped.
  EXPECT_EQ(h.tracker->marks_dropped, 1);
  EXPECT_TRUE(h.logs.lines().empty());
}

// The exit's first step starts the write; the outbox step awaits it. A second run starts none.
TEST(Shutdown, TheFirstStepStartsTheIntroWriteThatTheOutboxStepAwaits) {
  Harness h;
  // The table's intro cases set pending by hand. Here the pending write has to come from the first
  // step's spawn, so an elapsed second shows both that it was started and that it was awaited.
  h.intro->spawn_makes_pending = true;
  h.intro->script = {Act::finish, 1s};
  const rt::Instant start = h.clock->now();
  EXPECT_EQ(h.run(14s), 0);
  EXPECT_EQ(h.clock->now() - start, 1s) << "the write was awaited";
  EXPECT_EQ(h.intro->spawned, 1);
  EXPECT_EQ(h.intro->taken, 1);
  EXPECT_FALSE(h.intro->pending);
  EXPECT_EQ(h.run(14s), 2);
  EXPECT_EQ(h.intro->spawned, 1);
}

TEST(Shutdown, AReducedTargetStopsOnlyWhatItHas) {
  struct Case {
    bool analytics;
    std::size_t flushes;
  };
  for (const Case c : {Case{false, 0}, Case{true, 1}}) {
    Harness h;
    // Set before run(), so the full target is not built. A null analytics pointer stands for a run
    // without an outbox, and its flush step is left out.
    h.target.emplace(sd::ReducedTarget{h.updater, c.analytics ? h.analytics : nullptr});
    EXPECT_EQ(h.run(14s, false), 0);
    EXPECT_EQ(h.updater->shares, (std::vector<rt::Duration>{2s}));
    EXPECT_EQ(h.analytics->shares.size(), c.flushes);
    EXPECT_TRUE(h.followers_run.empty());
    EXPECT_EQ(h.supervisor->stops, 0);
    EXPECT_TRUE(h.warns().empty());
  }
}

TEST(Shutdown, TheRunnerRunsTheSequenceOnce) {
  Harness h;
  auto runner = sd::make_runner(h.clock, h.full());
  auto flags = std::make_shared<lc::ClosingFlags>();
  // Both starts are made before the loop is pumped and share one runner and one set of flags. The
  // first must win with 0 and the second must answer 2 instead of repeating the steps.
  auto first = rt::spawn(h.io.get_executor(), runner->start(flags, std::nullopt, 14s), kNote);
  auto second = rt::spawn(h.io.get_executor(), runner->start(flags, std::nullopt, 14s), kNote);
  vq_test::run_virtual(h.io, *h.clock, [&] { return first.finished() && second.finished(); });
  EXPECT_EQ(first.take()->value(), 0);
  EXPECT_EQ(second.take()->value(), 2);
}

}  // namespace
