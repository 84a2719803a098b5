#include "core/app/lifecycle/watchdog.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

namespace {

// The death tests run in a child process of their own; these are that child's.
std::shared_ptr<rt::VirtualClock> g_clock;
rt::Instant g_start;

// Reports when, on the virtual clock, the watchdog ended the process.
void report_and_exit(int code) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(g_clock->now() - g_start).count();
  std::fprintf(stderr, "watchdog fired at %lld ms\n", static_cast<long long>(ms));
  std::fflush(stderr);
  std::_Exit(code);
}

std::shared_ptr<lc::Watchdog> start_virtual() {
  g_clock = std::make_shared<rt::VirtualClock>();
  g_start = g_clock->now();
  auto watchdog = lc::Watchdog::start({g_clock, false, &report_and_exit});
  if (!watchdog) std::_Exit(90);
  // The thread is asleep once it counts its first sleep.
  while ((*watchdog)->sleeps() == 0) std::this_thread::yield();
  return *watchdog;
}

// Moves the virtual clock to `at` after the start and lets the thread look at it. When it goes back to sleep it
// did not fire, and the step returns; when it fires the process ends inside this call.
void step_to(lc::Watchdog& watchdog, rt::Duration at) {
  const auto before = watchdog.sleeps();
  g_clock->advance_to(g_start + at);
  watchdog.wake();
  while (watchdog.sleeps() == before) std::this_thread::yield();
}

// Arms at `at` and waits until the thread has re-read the deadline: only arm() itself wakes it here.
void arm_at(lc::Watchdog& watchdog, rt::Duration at, bool expect) {
  g_clock->advance_to(g_start + at);
  const auto before = watchdog.sleeps();
  if (watchdog.arm() != expect) std::_Exit(91);
  if (expect) {
    while (watchdog.sleeps() == before) std::this_thread::yield();
  }
}

// Steps to the instant before `fire_at`, then to it; a watchdog that did not fire there ends the child with 92.
void expect_fire_at(lc::Watchdog& watchdog, rt::Duration fire_at) {
  step_to(watchdog, fire_at - 1ms);
  step_to(watchdog, fire_at);
  std::_Exit(92);
}

class WatchdogDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WatchdogDeathTest, EndsTheProcessWithCodeZeroAtItsDeadline) {
  struct Case {
    const char* name;
    std::optional<rt::Duration> arm;         // when it is armed
    std::optional<rt::Duration> second_arm;  // a later arm, refused
    const char* fired;
  };
  const Case cases[] = {
      {"never armed: 16 s after the start", std::nullopt, std::nullopt, "watchdog fired at 16000 ms"},
      {"armed at 1 s: 5 s later", 1s, std::nullopt, "watchdog fired at 6000 ms"},
      {"armed at 14 s: moved later", 14s, std::nullopt, "watchdog fired at 19000 ms"},
      {"a second arm keeps the first deadline", 1s, 3s, "watchdog fired at 6000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          auto watchdog = start_virtual();
          rt::Duration fire_at = lc::kWatchdogFirstDeadline;
          if (c.arm) {
            arm_at(*watchdog, *c.arm, true);
            fire_at = *c.arm + lc::kWatchdogArmBudget;
          }
          if (c.second_arm) arm_at(*watchdog, *c.second_arm, false);
          expect_fire_at(*watchdog, fire_at);
        },
        testing::ExitedWithCode(0), c.fired);
  }
}

TEST_F(WatchdogDeathTest, TheRealExitFlushesTheLogsThenEndsAtOnce) {
  EXPECT_EXIT(
      {
        lc::set_exit_flush([] {
          std::fputs("log sinks flushed\n", stderr);
          std::fflush(stderr);
        });
        // Static destructors and exit handlers must not run: this one would change the exit code.
        std::atexit([] { std::_Exit(93); });
        g_clock = std::make_shared<rt::VirtualClock>();
        g_start = g_clock->now();
        auto watchdog = lc::Watchdog::start({g_clock, false, &lc::end_process});
        if (!watchdog) std::_Exit(90);
        while ((*watchdog)->sleeps() == 0) std::this_thread::yield();
        expect_fire_at(**watchdog, lc::kWatchdogFirstDeadline);
      },
      testing::ExitedWithCode(0), "log sinks flushed");
}

TEST_F(WatchdogDeathTest, AFlushThatHangsDoesNotKeepTheProcessAlive) {
  EXPECT_EXIT(
      {
        lc::set_exit_flush([] {
          for (;;) std::this_thread::sleep_for(1h);
        });
        lc::end_process(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Watchdog, ArmingOnceMovesTheDeadlineAndLaterArmsChangeNothing) {
  auto clock = std::make_shared<rt::VirtualClock>();
  const rt::Instant start = clock->now();
  auto watchdog = lc::Watchdog::create({clock, false, &report_and_exit});
  EXPECT_EQ(watchdog->deadline(), start + 16s);
  EXPECT_FALSE(watchdog->armed());
  clock->advance(14s);
  EXPECT_TRUE(watchdog->arm());
  EXPECT_EQ(watchdog->deadline(), start + 19s);
  clock->advance(1s);
  EXPECT_FALSE(watchdog->arm());
  EXPECT_EQ(watchdog->deadline(), start + 19s);
}

TEST(Watchdog, AnUnrepresentableDeadlineIsNow) {
  auto clock = std::make_shared<rt::VirtualClock>(rt::kNever - 1s);
  auto watchdog = lc::Watchdog::create({clock, false, &report_and_exit});
  EXPECT_EQ(watchdog->deadline(), clock->now());
}

}  // namespace
