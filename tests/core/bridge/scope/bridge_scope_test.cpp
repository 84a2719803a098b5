// The bridge scope: services under their stop signals and the gate, and the exit's drain of them.

#include "core/bridge/scope/bridge_scope.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/scope/service.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace scope = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using scope::StopChoice;

// What became of one piece of work.
struct Probe {
  bool started = false;
  bool finished = false;
  int dropped = 0;  // its guard ran: it ended or was dropped, started or not
};

// A guard the work owns from the moment it is made.
class Mark {
 public:
  // Takes the probe by raw pointer, so the Probe must outlive whatever holds the Mark, including a
  // task still suspended in an io_context.
  explicit Mark(Probe* probe) : probe_(probe) {}
  // Empties the source, so a Mark that passes through several parameters on its way into the work
  // still counts once, when its last holder is destroyed.
  Mark(Mark&& other) noexcept : probe_(std::exchange(other.probe_, nullptr)) {}
  Mark(const Mark&) = delete;
  ~Mark() {
    if (probe_) ++probe_->dropped;
  }

 private:
  Probe* probe_;
};

// How the work behaves once it runs: it completes in its first step, sleeps until something stops
// it, or throws out of its first step.
enum class Does { finishes, waits, panics };

// As a coroutine, this has its arguments moved into its frame when it is called, while the body
// runs only once it is awaited. The Mark therefore lives in the frame from the start, and
// destroying a frame that never ran still raises dropped while started stays false.
asio::awaitable<void> work(Probe* probe, [[maybe_unused]] Mark mark, std::shared_ptr<rt::VirtualClock> clock,
                           Does does) {
  probe->started = true;
  if (does == Does::panics) throw std::runtime_error("work");
  if (does == Does::waits) {
    // No instant ends this sleep, so the work leaves it only by being stopped. Whether the wait
    // reports another status or the whole frame is destroyed, finished stays false.
    const rt::WaitStatus slept = co_await clock->sleep_until(rt::kNever);
    if (slept != rt::WaitStatus::ready) co_return;
  }
  probe->finished = true;
}

// Goes with the tasks the tests spawn themselves. None of the expected log lists contains its
// text, so those lists also show that no exception got as far as this note.
const rt::PanicNote kNote{"tests", "test task escaped"};

// Tests declare their probes as locals, which go before the fixture's io does. Each service must
// therefore have ended by the end of its test, or a Mark destroyed along with io would write to a
// Probe that is gone.
struct BridgeScopeTest : testing::Test {
  asio::awaitable<void> make(Probe& probe, Does does) { return work(&probe, Mark(&probe), clock, does); }
  bool spawn(Probe& probe, Does does, StopChoice choice) { return bridges->spawn_service(make(probe, does), choice); }
  std::uint64_t in_flight() const { return bridges->gate().value().count; }

  // Runs the drain as a task of its own.
  rt::JoinHandle<scope::ServicesDrain> drain(rt::Duration services) {
    // The coroutine only starts when io is run, so calling this fires no signal and starts no
    // deadline by itself.
    return rt::spawn(io.get_executor(), bridges->drain_bridge_services(services), kNote);
  }

  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  std::shared_ptr<scope::BridgeScope> bridges = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
};

// The signal fires after the spawn but before the context is first run, so the work and its stop
// are both ready at the first step. The work would finish at once if it were polled first, hence
// started tells which of the two was looked at first. The second case shows that the drain choice
// obeys the cut as well.
TEST_F(BridgeScopeTest, AStopThatFiredBeforeTheFirstStepWinsOverReadyWork) {
  const struct {
    const char* name;
    StopChoice choice;
    bool drain, cut;
  } cases[] = {
      {"drain choice, drain fired", StopChoice::drain, true, false},
      {"drain choice, cut fired", StopChoice::drain, false, true},
      {"cut only, cut fired", StopChoice::cut_only, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    scope::BridgeScope fresh(ctx.get_executor(), clock);
    Probe probe;
    ASSERT_TRUE(fresh.spawn_service(make(probe, Does::finishes), c.choice));
    // The gate counts a service from the spawn itself, not from its first step.
    EXPECT_EQ(fresh.gate().value().count, 1u);
    if (c.drain) fresh.drain_signal().cancel();
    if (c.cut) fresh.cut_signal().cancel();
    vq_test::drain(ctx);
    EXPECT_FALSE(probe.started);
    EXPECT_EQ(probe.dropped, 1);
    EXPECT_EQ(fresh.gate().value().count, 0u);
  }
  EXPECT_THAT(logs.lines(), testing::IsEmpty());
}

// Both services are brought to their sleep first, so the signals here interrupt work that is under
// way. The count goes from 2 to 1 at the drain signal and to 0 at the cut.
TEST_F(BridgeScopeTest, ACutOnlyServiceOutlivesTheDrainSignalAndEndsAtTheCut) {
  Probe cut_only, drains;
  ASSERT_TRUE(spawn(cut_only, Does::waits, StopChoice::cut_only));
  ASSERT_TRUE(spawn(drains, Does::waits, StopChoice::drain));
  vq_test::drain(io);
  EXPECT_EQ(in_flight(), 2u);

  bridges->drain_signal().cancel();
  vq_test::drain(io);
  EXPECT_EQ(drains.dropped, 1);
  EXPECT_EQ(cut_only.dropped, 0);
  EXPECT_EQ(in_flight(), 1u);

  bridges->cut_signal().cancel();
  vq_test::drain(io);
  EXPECT_EQ(cut_only.dropped, 1);
  EXPECT_FALSE(cut_only.finished);
  EXPECT_EQ(in_flight(), 0u);
}

// The exception must stay inside the one service: its place in the gate is given back, its
// neighbour keeps sleeping, and the count goes from 2 to 1.
TEST_F(BridgeScopeTest, APanicIsOneErrorLineAndTheGateStillFalls) {
  Probe panics, beside;
  ASSERT_TRUE(spawn(panics, Does::panics, StopChoice::drain));
  ASSERT_TRUE(spawn(beside, Does::waits, StopChoice::drain));
  vq_test::drain(io);
  EXPECT_EQ(panics.dropped, 1);
  EXPECT_EQ(beside.dropped, 0) << "the other service runs on";
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("ERROR desktop_core::bridge::scope: bridge service task panicked"));
  bridges->drain_signal().cancel();  // ends the other before its probe goes
  vq_test::drain(io);
  EXPECT_EQ(beside.dropped, 1);
  EXPECT_EQ(in_flight(), 0u);
}

// The work is built before the gate is asked, so its Mark already exists when the spawn is
// refused. The refusal has to destroy the coroutine there and then, without a task and without
// touching the count.
TEST_F(BridgeScopeTest, AClosedGateDropsTheWorkUnstarted) {
  bridges->gate().close();
  Probe probe;
  EXPECT_FALSE(spawn(probe, Does::finishes, StopChoice::drain));
  EXPECT_EQ(probe.dropped, 1) << "dropped before spawn_service answered";
  EXPECT_EQ(vq_test::drain(io), 0u) << "nothing was spawned";
  EXPECT_FALSE(probe.started);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(BridgeScopeTest, AServiceDroppedUnpolledLeavesTheGateOnce) {
  Probe first, second;
  // Held by pointer so that the context can be destroyed while the scope and its gate are still
  // there to be read.
  auto gone = std::make_unique<asio::io_context>();
  scope::BridgeScope fresh(gone->get_executor(), clock);
  ASSERT_TRUE(fresh.spawn_service(make(first, Does::waits), StopChoice::drain));
  ASSERT_TRUE(fresh.spawn_service(make(second, Does::waits), StopChoice::cut_only));
  EXPECT_EQ(fresh.gate().value().count, 2u);
  gone.reset();  // never run: the io_context drops both tasks with it
  EXPECT_EQ(fresh.gate().value().count, 0u);
  EXPECT_FALSE(first.started);
  EXPECT_EQ(first.dropped + second.dropped, 2);
}

// Every service here sleeps for good, so only the signals can end it. An answer of {true, 2} means
// that the time ran out with two services still in the gate.
TEST_F(BridgeScopeTest, DrainOutcomes) {
  const struct {
    const char* name;
    int cut_only;           // services that ignore the drain signal
    int drain_choice;       // services that stop at it
    rt::Duration services;  // the drain's time
    scope::ServicesDrain answer;
    const char* line;  // the one line logged, or none
  } cases[] = {
      {"nothing in flight, no time", 0, 0, 0s, {false, 0}, nullptr},
      {"services that stop at the drain signal", 0, 2, 3s, {false, 0}, nullptr},
      {"no time with two in flight", 2, 0, 0s, {true, 2},
       "WARN desktop_core::bridge::scope: bridge services drain timed out pending=2"},
      {"no time, the drain signal given no turn", 0, 2, 0s, {true, 2},
       "WARN desktop_core::bridge::scope: bridge services drain timed out pending=2"},
      {"the time runs out", 1, 1, 3s, {true, 1},
       "WARN desktop_core::bridge::scope: bridge services drain timed out pending=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    asio::io_context ctx;
    scope::BridgeScope fresh(ctx.get_executor(), clock);
    // A deque, because the Marks point at its elements and the emplace_back further down must not
    // move them. Growing a vector could.
    std::deque<Probe> probes(c.cut_only + c.drain_choice);
    for (int i = 0; i < c.cut_only + c.drain_choice; ++i) {
      const StopChoice choice = i < c.cut_only ? StopChoice::cut_only : StopChoice::drain;
      ASSERT_TRUE(fresh.spawn_service(make(probes[i], Does::waits), choice));
    }
    vq_test::drain(ctx);
    // The cases share the fixture's clock, which keeps the time earlier cases moved it to, so the
    // wait is measured as a difference.
    const rt::Instant started = clock->now();
    auto drained = rt::spawn(ctx.get_executor(), fresh.drain_bridge_services(c.services), kNote);
    rt::BlockingPool pool;
    ASSERT_TRUE(vq_test::drive(ctx, *clock, pool, [&] { return drained.finished(); }));
    const scope::ServicesDrain answer = drained.take()->value();
    EXPECT_EQ(answer.timed_out, c.answer.timed_out);
    EXPECT_EQ(answer.pending, c.answer.pending);
    // A drain that empties the gate returns at once, even with 3s to spend. One that times out
    // takes exactly its time, which is zero in the cases with no time.
    EXPECT_EQ(clock->now() - started, c.answer.timed_out ? c.services : 0s) << "the drain waits no longer";
    if (c.line) {
      EXPECT_THAT(logs.lines(), testing::ElementsAre(c.line));
    } else {
      EXPECT_THAT(logs.lines(), testing::IsEmpty());
    }
    // The cut fires only when the time ran out. A drain that saw its services leave has nothing to
    // cut.
    EXPECT_EQ(fresh.cut_signal().is_cancelled(), c.answer.timed_out);
    EXPECT_FALSE(fresh.spawn_service(make(probes.emplace_back(), Does::finishes), StopChoice::cut_only))
        << "the gate stays closed";
    // The drain answers with the count it found at the deadline. The services it cut need further
    // turns of the context before they leave the gate.
    vq_test::drain(ctx);
    EXPECT_EQ(fresh.gate().value().count, 0u) << "the cut stops whatever was left";
  }
}

// The drain is aborted at 1s of its 3s, and the cut must still happen. Moving the clock on to 6s,
// past the old deadline, shows that no second line follows. The second drain finds the gate empty
// and finishes at once, so dropping its handle is no early end.
TEST_F(BridgeScopeTest, ADrainDroppedBeforeItsDeadlineCutsOnceAndAFinishedOneLogsNothing) {
  Probe probe;
  ASSERT_TRUE(spawn(probe, Does::waits, StopChoice::cut_only));
  vq_test::drain(io);
  auto drained = drain(3s);
  vq_test::drain(io);
  EXPECT_FALSE(drained.finished());
  clock->advance(1s);
  drained.abort();
  vq_test::drain(io);
  EXPECT_TRUE(drained.finished());
  EXPECT_TRUE(bridges->cut_signal().is_cancelled());
  EXPECT_EQ(probe.dropped, 1);
  EXPECT_EQ(in_flight(), 0u);
  clock->advance(5s);
  vq_test::drain(io);
  EXPECT_THAT(logs.lines(), testing::ElementsAre(
                                "WARN desktop_core::bridge::scope: bridge services drain cut before its deadline "
                                "pending=1"));

  logs.clear();
  std::optional<rt::JoinHandle<scope::ServicesDrain>> finished(drain(3s));
  vq_test::drain(io);
  ASSERT_TRUE(finished->finished());
  finished.reset();
  EXPECT_THAT(logs.lines(), testing::IsEmpty());
}

TEST_F(BridgeScopeTest, ALinkTaskPanicIsOneErrorLine) {
  Probe probe;
  rt::CancelToken end;
  // The returned handle is dropped at once and the task runs all the same. guarded_task catches
  // the exception itself, so the line is its own and not the note given to the spawn.
  rt::spawn(io.get_executor(), scope::guarded_task(make(probe, Does::panics), end), kNote);
  vq_test::drain(io);
  EXPECT_EQ(probe.dropped, 1);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("ERROR desktop_core::bridge::scope: bridge task panicked"));
}

}  // namespace
