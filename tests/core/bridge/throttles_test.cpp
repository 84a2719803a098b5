// The bridges' shared checks against a flooding extension: the per-call-site log throttle, the relay's denial
// throttle and open rate, the pending request ids and the slot pools.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/log_throttle.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/relay/denial_throttle.hpp"
#include "core/bridge/relay/rate_window.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/rt/clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace bridge = desktop_core::bridge;
namespace relay = desktop_core::bridge::relay;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

// The throttle belongs to the place where the macro stands. Both the flood and the later call go
// through this function so that they share one site, its window and its count.
void bad_frame(const rt::Clock& clock, int n) {
  VQ_WARN_THROTTLED(clock, "tests", "bad frame dropped", {"n", n});
}

// The line for n=0 opens the window at 0s, and n=1 to 999 are held back. The loop ends at 10s, the
// further 50s reach the 60s mark, and the next line reports the 999.
TEST(LogThrottle, AFloodWritesOneLineAMinuteAndTheNextTellsHowManyWereHeldBack) {
  vq_test::LogCapture logs;
  rt::VirtualClock clock;
  for (int n = 0; n < 1000; ++n) {
    bad_frame(clock, n);
    clock.advance(10ms);  // 1000 in 10 s
  }
  EXPECT_THAT(logs.lines(), testing::ElementsAre("WARN tests: bad frame dropped n=0 suppressed=0"));
  clock.advance(50s);  // 60 s after the line
  bad_frame(clock, 1000);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("WARN tests: bad frame dropped n=0 suppressed=0",
                                                 "WARN tests: bad frame dropped n=1000 suppressed=999"));
}

// Each refusal adds to the count the next admission reports, whether it came while the line was
// being written or inside the window after it. Four calls are refused before the second admission,
// then one more before the third.
TEST(LogThrottle, AnAdmissionHoldsTheSiteUntilItGoesEvenByAPanic) {
  rt::VirtualClock clock;
  bridge::LogThrottle throttle;
  {
    auto admitted = throttle.admit(clock);
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(throttle.admit(clock)) << "a line of this site is being written";
    clock.advance(120s);
    EXPECT_FALSE(throttle.admit(clock)) << "however long it takes";
  }
  EXPECT_FALSE(throttle.admit(clock)) << "the window counts from the end of the line";
  // One millisecond short of the minute is still refused, and exactly 60s after the admission
  // ended is allowed.
  clock.advance(59'999ms);
  EXPECT_FALSE(throttle.admit(clock));
  clock.advance(1ms);
  try {
    auto admitted = throttle.admit(clock);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->suppressed(), 4u);
    // Unwinding destroys the admission just as leaving the block did above, which frees the site
    // and starts its window. Otherwise the site would stay held and never log again.
    throw std::runtime_error("between the admission and the line");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(throttle.admit(clock));
  clock.advance(60s);
  const auto again = throttle.admit(clock);
  ASSERT_TRUE(again) << "the unwound admission finished its line";
  EXPECT_EQ(again->suppressed(), 1u);
}

// Instants of two clocks do not compare: a site that another clock reads (each test has its own) starts afresh.
TEST(LogThrottle, AnotherClockStartsTheSiteAfresh) {
  bridge::LogThrottle throttle;
  rt::VirtualClock first;
  // The admission is a temporary that ends with this statement, so the two refusals after it come
  // from the window and not from a line still being written.
  ASSERT_TRUE(throttle.admit(first));
  EXPECT_FALSE(throttle.admit(first));
  EXPECT_FALSE(throttle.admit(first));
  rt::VirtualClock second(first.now() - 1h);
  const auto admitted = throttle.admit(second);
  ASSERT_TRUE(admitted) << "the window of the first clock does not hold the second back";
  EXPECT_EQ(admitted->suppressed(), 0u) << "what the first clock held back is not the second's";
}

// The window is fixed: it runs from its first line, and the third line at 59s does not extend it.
// The two refusals at 59s are reported by the first line at 60s, and the line after that starts
// again from 0.
TEST(DenialThrottle, ThreeLinesPerReasonPerWindow) {
  auto clock = std::make_shared<rt::VirtualClock>();
  relay::DenialThrottle throttle;
  using A = relay::DenialAdmission;
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{true, 0}));
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{true, 0}));
  clock->advance(59s);
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{true, 0}));
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{false, 0})) << "the fourth within 60 s";
  EXPECT_EQ(throttle.admit("open_rate", *clock), (A{true, 0})) << "each reason has its own window";
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{false, 0}));
  clock->advance(1s);
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{true, 2})) << "a new window tells the old one's count";
  EXPECT_EQ(throttle.admit("live_cap", *clock), (A{true, 0}));

  // A clock that reads earlier than the window's start opens a new window.
  EXPECT_EQ(throttle.admit("open_rate", *clock), (A{true, 0}));
  EXPECT_EQ(throttle.admit("open_rate", *clock), (A{true, 0}));
  EXPECT_EQ(throttle.admit("open_rate", *clock), (A{false, 0}));
  rt::VirtualClock earlier;
  // The open_rate window began at 59s and has let through three lines and refused one. The new
  // window opened by the earlier clock still reports that one, whereas LogThrottle forgets its
  // count when the clock changes.
  EXPECT_EQ(throttle.admit("open_rate", earlier), (A{true, 1}));
}

// This window slides. With admissions at 0s to 29s, the one at 0s ages out at 60s and makes room
// for exactly one more, and the one at 1s does the same at 61s. Had the refusals at 59s been
// recorded, the call at 60s would have been refused.
TEST(RateWindow, ThirtyInAnySixtySeconds) {
  relay::RateWindow window;
  const rt::Instant start = rt::VirtualClock().now();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(window.admit(start + i * 1s)) << i;
  EXPECT_FALSE(window.admit(start + 59s)) << "the 31st within 60 s of the first";
  EXPECT_FALSE(window.admit(start + 59'999ms));
  EXPECT_TRUE(window.admit(start + 60s)) << "the oldest is 60 s old; the refusals were not recorded";
  EXPECT_FALSE(window.admit(start + 60s));
  EXPECT_FALSE(window.admit(start - 1s)) << "a clock that reads earlier ages nothing out";
  EXPECT_TRUE(window.admit(start + 61s));
}

TEST(PendingRequests, AnIdIsRefusedWhileLiveAndTakenAgainOnceGivenBack) {
  bridge::PendingRequests pending;
  std::optional<bridge::PendingId> first = pending.insert("r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), "r1");
  EXPECT_FALSE(pending.insert("r1")) << "a duplicate while live";
  std::optional<bridge::PendingId> other = pending.insert("r2");
  ASSERT_TRUE(other);

  first->release();
  EXPECT_EQ(pending.size(), 2u) << "given back, forgotten only at the next insert";
  // The insert first forgets the released r1 and then adds the new one, so the size stays at 2.
  std::optional<bridge::PendingId> again = pending.insert("r1");
  ASSERT_TRUE(again);
  EXPECT_EQ(pending.size(), 2u);
  other.reset();  // its destruction gives it back too
  EXPECT_TRUE(pending.insert("r2"));

  // Voice ids are pending once per request kind.
  std::optional<bridge::PendingId> ticket = pending.insert_voice(0, "v");
  ASSERT_TRUE(ticket);
  EXPECT_FALSE(pending.insert_voice(0, "v"));
  EXPECT_TRUE(pending.insert_voice(1, "v"));
  EXPECT_TRUE(pending.insert("v")) << "an id without a kind is another key";
}

TEST(SlotPool, FourSlotsGivenBackByTheirGuards) {
  auto pool = bridge::SlotPool::make(4);
  std::vector<bridge::PoolSlot> taken;
  for (int i = 0; i < 4; ++i) {
    auto slot = pool->try_take();
    ASSERT_TRUE(slot);
    taken.push_back(std::move(*slot));
  }
  EXPECT_FALSE(pool->try_take()) << "a fifth";
  // The moved-from slot left in the vector is destroyed by the pop_back and must not give the
  // place back a second time.
  bridge::PoolSlot moved = std::move(taken.back());
  taken.pop_back();
  EXPECT_EQ(pool->in_use(), 4u) << "a move gives nothing back";
  { bridge::PoolSlot gone = std::move(moved); }
  EXPECT_EQ(pool->in_use(), 3u);
  // The slot taken here is a temporary and returns at once, so the three still in the vector are
  // the ones that clear() gives back.
  EXPECT_TRUE(pool->try_take());
  taken.clear();
  EXPECT_EQ(pool->in_use(), 0u);
}

TEST(SlotPool, ConcurrentTakersNeverExceedTheMaximum) {
  auto pool = bridge::SlotPool::make(4);
  std::atomic<std::uint64_t> held{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto slot = pool->try_take();
        if (!slot) continue;
        // held rises after the slot is taken and falls before the slot is destroyed at the end of
        // the pass. It can lag behind the pool's use but never exceed it, so a reading above 4
        // would be the pool's doing.
        const std::uint64_t now = held.fetch_add(1) + 1;
        std::uint64_t seen = most.load();
        // Raises the shared maximum without a lock. A failed exchange loads the current value into
        // seen, and the loop stops once another thread has recorded as much or more.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most.load(), 4u);
  EXPECT_EQ(pool->in_use(), 0u);
}

}  // namespace
