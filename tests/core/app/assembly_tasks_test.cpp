/*
 * Checks the small coroutines and teardowns that the assembly hands to the lifecycle: bounded
 * drains for the attempt record, updater and bridges, starting and stopping the worker, the wait
 * for the intro flag, and aborting tasks. Each is spawned on an io_context and driven with a
 * virtual clock, so waits of seconds pass without real time and can be compared exactly. The fakes
 * record the time shares they are given, and the log capture shows how a timeout or a panic was
 * reported.
 */
#include "core/app/assembly/tasks.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/io_drive.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace lc = desktop_core::app::lifecycle;
namespace sd = desktop_core::app::shutdown;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq_test::Act;

const rt::PanicNote kNote{"tests::app", "test task panicked"};

struct Harness {
  vq_test::LogCapture logs;
  // The clock outlives the io_context, whose end destroys the frames still waiting on it.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;

  // Spawns the operation and advances virtual time until it finishes. The answer is nullopt both
  // when the task did not finish and when it ended without a value, such as after a panic, so
  // callers can tell neither case from the other.
  template <class T>
  std::optional<T> run(asio::awaitable<T> op) {
    auto task = rt::spawn(io.get_executor(), std::move(op), kNote);
    vq_test::run_virtual(io, *clock, [&] { return task.finished(); });
    auto end = task.take();
    if (!end || !end->has_value()) return std::nullopt;
    return std::move(**end);
  }
  // Runs a drain teardown with `d` and answers whether it was cut by its time.
  bool drain(lc::Teardown teardown, rt::Duration d) { return *run(teardown.drain(d)); }
};

TEST(AssemblyTasks, TheAttemptRecordTeardownWaitsAtMostItsCap) {
  struct Case {
    rt::Duration given;
    bool finished_before;
    bool sender_dropped;
    bool cut;
    rt::Duration waited;
  };
  // The wait is the smaller of the given time and 3 s: 10 s is cut at 3 s, while 1 s is cut at 1
  // s. A record already finished, or a sender already gone, ends it after 0 s without a cut.
  const Case cases[] = {
      {10s, false, false, true, 3s},  {3s, false, false, true, 3s}, {1s, false, false, true, 1s},
      {10s, true, false, false, 0s},  {10s, false, true, false, 0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.given.count() << c.finished_before << c.sender_dropped);
    Harness h;
    auto [tx, rx] = rt::make_watch<std::uint8_t>(0);
    // Held in an optional so that a row can drop the sender before the drain begins; otherwise it
    // lives to the end of the row and the receiver sees an open channel.
    std::optional<rt::WatchSender<std::uint8_t>> sender(std::move(tx));
    if (c.finished_before) sender->send(1);
    if (c.sender_dropped) sender.reset();
    const rt::Instant start = h.clock->now();
    EXPECT_EQ(h.drain(as::attempt_record_teardown(h.clock, std::move(rx)), c.given), c.cut);
    // Virtual time moves only when the drive advances it, so the elapsed time can be compared for
    // equality instead of within a tolerance.
    EXPECT_EQ(h.clock->now() - start, c.waited);
    EXPECT_EQ(h.logs.count("WARN desktop_core::app::assembly: the start's record did not finish in time"),
              c.cut ? 1u : 0u);
  }
}

TEST(AssemblyTasks, TheUpdaterTeardownCapsItsDrainAtTwoSeconds) {
  struct Case {
    rt::Duration given, passed;
    sd::DrainOutcome answer;
  };
  // The updater gets the smaller of the given time and 2 s: 5 s becomes 2 s, and 1500 ms passes
  // unchanged. The cut is the updater's own timed_out answer, not a second timer around it.
  for (const Case& c : {Case{5s, 2s, sd::DrainOutcome::drained}, Case{1500ms, 1500ms, sd::DrainOutcome::timed_out},
                        Case{2s, 2s, sd::DrainOutcome::drained}}) {
    Harness h;
    auto updater = std::make_shared<vq_test::FakeUpdater>(h.clock);
    updater->answer = c.answer;
    EXPECT_EQ(h.drain(as::updater_teardown(updater), c.given), c.answer == sd::DrainOutcome::timed_out);
    EXPECT_EQ(updater->shares, (std::vector<rt::Duration>{c.passed}));
  }
}

TEST(AssemblyTasks, TheBridgesTeardownDrainsWithTheShutdownsSharesAndNeverReportsACut) {
  struct Case {
    rt::Duration given, services;
    vq_test::Script script;
    std::vector<std::string> warns;
  };
  // The shares fit half the given time, at most 3 s, less 50 ms: 1 s gives 450 ms, 5 s gives 2450
  // ms, and 14 s stops at 2950 ms. The last two rows make the bridges hang or panic.
  const Case cases[] = {
      {14s, 2950ms, {}, {}},
      {5s, 2450ms, {}, {}},
      {1s, 450ms, {Act::hang}, {"WARN desktop_core::app::shutdown: the bridges' drain was cut at its share; the exit goes on"}},
      {1s, 450ms, {Act::panic}, {"WARN desktop_core::app::shutdown: the bridges' drain panicked; the exit goes on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.count());
    Harness h;
    auto bridges = std::make_shared<vq_test::FakeBridges>(h.clock);
    bridges->script = c.script;
    // Even a hung or panicking drain answers false here; the trouble shows up as a warning
    // instead, so the exit is not treated as cut.
    EXPECT_FALSE(h.drain(as::bridges_teardown(h.clock, bridges), c.given));
    EXPECT_EQ(bridges->shares, (std::vector<rt::Duration>{c.services}));
    EXPECT_EQ(h.logs.lines_at_least(desktop_core::log::Level::WARN), c.warns);
  }
}

TEST(AssemblyTasks, StopWorkerWaitsForTheStopHandleOrItsSenders) {
  struct Case {
    const char* name;
    as::WorkerSlotForm form;
    int finish;  // 0 already finished, 1 finished later, 2 senders dropped later
    int polls_before_done;
  };
  // The rows with finish 0 must complete in the first drive; the last two must still be waiting
  // after it and complete in the second.
  const Case cases[] = {
      {"token refused", as::WorkerSlotForm::TokenRefused, 0, 0},
      {"no worker built", as::WorkerSlotForm::NoWorkerBuilt, 0, 0},
      {"stop finished already", as::WorkerSlotForm::Supervisor, 0, 0},
      {"stop finishes later", as::WorkerSlotForm::Supervisor, 1, 1},
      {"stop's senders go", as::WorkerSlotForm::Supervisor, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto supervisor = std::make_shared<vq_test::FakeSupervisor>();
    if (c.finish == 0) supervisor->finish_stop();
    // The slot gets the supervisor in every row, so a stop count of 0 shows that the form decides,
    // not a missing pointer.
    auto slot = std::make_shared<as::WorkerSlot>(as::WorkerSlot{c.form, supervisor});
    auto task = rt::spawn(h.io.get_executor(), as::stop_worker(slot), kNote);
    vq_test::run_virtual(h.io, *h.clock, [&] { return task.finished(); });
    EXPECT_EQ(task.finished(), c.polls_before_done == 0);
    if (c.finish == 1) supervisor->finish_stop();
    // Losing the sender counts as the end of the stop. Without that, an exit would wait for a
    // signal that can no longer come.
    if (c.finish == 2) supervisor->drop_stop_sender();
    vq_test::run_virtual(h.io, *h.clock, [&] { return task.finished(); });
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(supervisor->stops, c.form == as::WorkerSlotForm::Supervisor ? 1 : 0);
  }
}

TEST(AssemblyTasks, StartWorkerWithoutASupervisorLogsEachRefusal) {
  struct Case {
    as::WorkerSlotForm form;
    std::optional<bool> answer;
    const char* line;
  };
  const Case cases[] = {
      {as::WorkerSlotForm::Supervisor, false, nullptr},
      {as::WorkerSlotForm::NoWorkerBuilt, std::nullopt,
       "INFO velquarin_desktop_lib::wiring: no worker in this build; nothing started"},
      {as::WorkerSlotForm::TokenRefused, std::nullopt,
       "INFO desktop_core::app::assembly: no worker in this process (its token was refused); not started"},
  };
  for (const Case& c : cases) {
    vq_test::LogCapture logs;
    auto supervisor = std::make_shared<vq_test::FakeSupervisor>();
    // A supervisor that refuses answers false, which must stay distinct from the nullopt of a slot
    // that has no supervisor to ask.
    supervisor->start_answer = false;
    const as::WorkerSlot slot{c.form, supervisor};
    EXPECT_EQ(as::start_worker(slot), c.answer);
    as::start_worker_detached(slot);
    // One start comes from start_worker and one from the detached form, so a supervisor counts 2,
    // and a slot without one logs its line twice.
    EXPECT_EQ(supervisor->starts, c.line ? 0 : 2);
    if (c.line) {
      EXPECT_EQ(logs.count(c.line), 2u);
    } else {
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(AssemblyTasks, TheIntroFlagWaitAnswersAtOnceWithoutAWriteAndCutsAtItsDuration) {
  Harness h;
  // With no write pending the answer is true even at a duration of zero, and nothing is logged:
  // having nothing to wait for is not a timeout.
  EXPECT_EQ(h.run(as::await_intro_flag_write(*h.clock, 0s, std::nullopt)), true);
  EXPECT_TRUE(h.logs.lines().empty());

  vq_test::FakeIntroSlot slot(h.io.get_executor(), h.clock);
  slot.pending = true;
  // The write hangs and the limit is 0 s, so the wait is cut at once, answers false and warns.
  slot.script = {Act::hang};
  EXPECT_EQ(h.run(as::await_intro_flag_write(*h.clock, 0s, slot.take_pending_write())), false);
  EXPECT_THAT(h.logs.lines(),
              testing::ElementsAre("WARN desktop_core::app::assembly: the dashboard intro flag write did not finish in time"));

  slot.pending = true;
  // A write that takes 1 s fits into the 2 s limit, so the wait reports success.
  slot.script = {Act::finish, 1s};
  EXPECT_EQ(h.run(as::await_intro_flag_write(*h.clock, 2s, slot.take_pending_write())), true);
}

TEST(AssemblyTasks, TheAbortTeardownsCutTheirTasksAndFinishAtOnce) {
  Harness h;
  // This sleep has no end of its own, so the abort is what can finish it.
  auto hung = rt::spawn(h.io.get_executor(), h.clock->sleep_until(rt::kNever), kNote);
  auto teardown = as::abort_teardown("wake", {hung.abort_handle()});
  EXPECT_EQ(teardown.kind, lc::TeardownKind::plain);
  EXPECT_EQ(teardown.name, "wake");
  auto done = rt::spawn(h.io.get_executor(), teardown.plain(), kNote);
  // Both must finish: the teardown itself, and the task it aborted.
  vq_test::run_virtual(h.io, *h.clock, [&] { return done.finished() && hung.finished(); });
  EXPECT_TRUE(done.finished());
  EXPECT_TRUE(hung.finished());
  int marks = 0;
  auto shown = rt::spawn(h.io.get_executor(), as::on_tray_shown([&] { ++marks; }), kNote);
  vq_test::drain(h.io);
  EXPECT_TRUE(shown.finished());
  EXPECT_EQ(marks, 1);
}

}  // namespace
