// The owner's wait: the wake signal's one permit, the pass timer's delayed ticks, and the random order when both
// are ready at once.

#include <gtest/gtest.h>

#include "core/analytics/outbox/wake.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

struct OwnerWait : OutboxFixture {
  rt::Notify wake;
  // Runs on the fixture's virtual clock, so a 300 s period passes only when a test advances it.
  ob::PassTimer timer{clock, 300s};

  // Polls once; none while the wait is still pending.
  std::optional<ob::WakeOrTick> poll_now() {
    auto handle = rt::spawn(io.get_executor(), ob::poll_wake_or_tick(wake, timer), {"tests", "wait panicked"});
    vq_test::drain(io);
    if (!handle.finished()) {
      // A pending wait is aborted and drained before returning. Left alive, it could take the
      // permit or the tick meant for the next poll.
      handle.abort();
      vq_test::drain(io);
      return std::nullopt;
    }
    return handle.take()->value();
  }
};

TEST_F(OwnerWait, WakesBeforeTheWaitCountAsOne) {
  wake.notify_one();
  wake.notify_one();
  auto first = poll_now();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<ob::Woken>(*first));
  // Two notifications leave one permit and the first poll used it, so this wait stays pending.
  EXPECT_EQ(poll_now(), std::nullopt);
}

TEST_F(OwnerWait, AWakeWhileWaitingEndsTheWait) {
  auto outbox = make();
  auto handle =
      rt::spawn(io.get_executor(), ob::poll_wake_or_tick(outbox->wake_signal(), timer), {"tests", "wait panicked"});
  vq_test::drain(io);
  EXPECT_FALSE(handle.finished());
  // Nothing here notifies the signal directly: the enqueue itself has to do it.
  ASSERT_TRUE(outbox->enqueue(worker_error()));
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished());
  EXPECT_TRUE(std::holds_alternative<ob::Woken>(handle.take()->value()));
}

TEST_F(OwnerWait, TicksComeEveryPeriodAndALateOneDelaysTheNext) {
  const rt::Instant start = clock->now();
  clock->advance(299s);
  // This poll is given up one second early, and the tick must still come at 300 s: an abandoned
  // wait does not restart the period.
  EXPECT_EQ(poll_now(), std::nullopt);
  auto handle = rt::spawn(io.get_executor(), ob::poll_wake_or_tick(wake, timer), {"tests", "wait panicked"});
  vq_test::drain(io);
  clock->advance(1s);
  vq_test::drain(io);
  ASSERT_TRUE(handle.finished());
  const auto tick = std::get<ob::Ticked>(handle.take()->value());
  EXPECT_EQ(tick.at, start + 300s);

  // The clock now stands at 1000 s and the tick due at 600 s is late. It reports its due time, 600
  // s, while the next one is set from the moment it was taken: 1000 + 300 = 1300 s, not 900 s.
  clock->advance(700s);  // a pass that took longer than two periods: one tick, not two
  auto late = poll_now();
  ASSERT_TRUE(late);
  EXPECT_EQ(std::get<ob::Ticked>(*late).at, start + 600s);
  EXPECT_EQ(poll_now(), std::nullopt);
  EXPECT_EQ(timer.next(), start + 1300s) << "300 s after the late tick was taken";
}

TEST_F(OwnerWait, WhenBothAreReadyEitherMayWinAndTheOtherStaysReady) {
  int woken = 0;
  int ticked = 0;
  // With a fair draw, the chance that one side wins all 64 rounds is 2^-63, so the two checks
  // after the loop do not fail by luck.
  for (int i = 0; i < 64; ++i) {
    wake.notify_one();
    clock->advance_to(timer.next());
    auto first = poll_now();
    auto second = poll_now();
    ASSERT_TRUE(first && second);
    // Two different answers from two polls mean that the first took one event and left the other
    // for the second.
    ASSERT_NE(first->index(), second->index()) << "what lost is still ready";
    (std::holds_alternative<ob::Woken>(*first) ? woken : ticked) += 1;
  }
  EXPECT_GT(woken, 0);
  EXPECT_GT(ticked, 0);
}

}  // namespace
}  // namespace outbox_test
