/*
 * Drives the resume detector with two clocks the tests move by hand: a virtual monotonic clock
 * that paces its ticks and a settable wall clock whose jumps it looks for. A tick moves the wall
 * clock, advances the monotonic clock by one period and then drains the context so that the
 * detector can compare readings. The outcome is read from a counting hook and from the captured
 * log. Tests drain once before moving any clock, so the detector is already waiting when time
 * starts to pass.
 */
#include "core/app/wake.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace wk = desktop_core::app::wake;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct SettableWall final : desktop_core::store::config_store::WallClock {
  std::uint64_t now_ms() const override { return ms.load(); }
  std::atomic<std::uint64_t> ms{1'700'000'000'000};
};

struct CountingHooks final : wk::ResumeHooks {
  void run_all() override {
    ++runs;
    if (panic) throw std::runtime_error("hook");
  }
  int runs = 0;
  bool panic = false;
};

struct WakeTest : testing::Test {
  // One tick: the monotonic clock moves one period while the wall clock moves by `wall_step_ms` (signed).
  void tick(std::int64_t wall_step_ms) {
    // A negative step becomes a huge unsigned number, and the addition wraps modulo 2^64, which
    // sets the clock back by that amount. The wall clock moves before the monotonic one, so the
    // tick that wakes sees the new reading.
    wall->ms += static_cast<std::uint64_t>(wall_step_ms);
    clock->advance(5s);
    vq_test::drain(io);
  }

  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  std::shared_ptr<SettableWall> wall = std::make_shared<SettableWall>();
  std::shared_ptr<CountingHooks> hooks = std::make_shared<CountingHooks>();
  // Declared last because its initializer uses the clocks, the context and the hooks above.
  rt::JoinHandle<void> task = wk::WakePort(wall, clock).spawn(io.get_executor(), hooks);
};

constexpr std::string_view kResume = "INFO desktop_core::app::wake: system resume detected by a wall-clock jump";

TEST_F(WakeTest, AJumpIsStrictlyMoreThanTwentySeconds) {
  vq_test::drain(io);
  // `runs_after` is the running total. The last row proves that the hour's step back became the
  // new base: measured from the reading before it, the clock would still be 3,535,000 ms behind
  // and 60,000 would not count as a jump.
  const struct {
    std::int64_t wall_step_ms;
    int runs_after;
  } ticks[] = {
      {5000, 0},
      {20000, 0},                     // not above the threshold
      {20001, 1},                     // one resume
      {-3'600'000, 1},                // set back an hour: no time passed
      {5000, 1},                      // measured from the new reading
      {60'000, 2},
  };
  for (const auto& t : ticks) {
    tick(t.wall_step_ms);
    EXPECT_EQ(hooks->runs, t.runs_after) << t.wall_step_ms;
  }
  EXPECT_EQ(logs.count(kResume), 2u);
  EXPECT_EQ(logs.lines().size(), 2u);
  task.abort();
  vq_test::drain(io);
  EXPECT_TRUE(task.finished());
}

TEST_F(WakeTest, APanickingHookWarnsAtEveryResumeAndTheDetectorGoesOn) {
  hooks->panic = true;
  vq_test::drain(io);
  tick(30'000);
  tick(30'000);
  tick(5000);
  EXPECT_EQ(hooks->runs, 2);
  // One warning for each of the two jumps, and none for the 5 s tick after them.
  EXPECT_EQ(logs.count("WARN desktop_core::app::wake: the resume hook panicked"), 2u);
  EXPECT_FALSE(task.finished());
  task.abort();
  vq_test::drain(io);
}

TEST_F(WakeTest, ALateTickFiresOnceAndTheNextComesOnePeriodLater) {
  vq_test::drain(io);
  wall->ms += 600'000;
  clock->advance(10min);  // a sleep of the monotonic clock's own: one tick, not 120
  vq_test::drain(io);
  EXPECT_EQ(hooks->runs, 1);
  ASSERT_TRUE(clock->next_wake());
  // The next wake is counted from the late tick, not from the period it missed, so the 120 missed
  // periods are not caught up one by one.
  EXPECT_EQ(*clock->next_wake(), clock->now() + 5s);
  task.abort();
  vq_test::drain(io);
}

}  // namespace
