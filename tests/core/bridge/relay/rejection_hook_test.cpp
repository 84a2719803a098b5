/*
 * Drives the hook that starts a follow-up task after a rejection, on a virtual clock and an
 * io_context drained by hand. A `fire` first claims the interval slot, at most once in 60 seconds,
 * then makes the follow-up and spawns it under the bridge scope's gate. The fixture counts
 * follow-ups made and follow-ups run separately, because a draining scope lets the first happen
 * without the second. The gate's count shows whether a task is still alive.
 */
#include "core/bridge/relay/rejection_hook.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace relay = desktop_core::bridge::relay;
namespace scope = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RejectionHookTest : testing::Test {
  relay::RejectionHook hook() {
    relay::FollowUp follow_up = [this]() -> asio::awaitable<void> {
      ++created_;  // counted when the operation is made, before it runs
      // The awaitable is lazy: its body, and so `runs`, waits until the scope runs the task.
      return run_follow_up(&runs);
    };
    return relay::RejectionHook(slot, bridges, std::move(follow_up), clock);
  }
  static asio::awaitable<void> run_follow_up(int* runs) {
    ++*runs;
    co_return;
  }
  int created() const { return created_; }
  static asio::awaitable<void> wait_forever(std::shared_ptr<rt::VirtualClock> clock, int* runs) {
    // The deadline is out of reach, so this wait ends by cancellation, with a status other than
    // `ready`, and `runs` stays at zero.
    const rt::WaitStatus slept = co_await clock->sleep_until(rt::kNever);
    if (slept == rt::WaitStatus::ready) ++*runs;
  }
  static asio::awaitable<void> explode() {
    throw std::runtime_error("follow-up");
    // Unreachable, but it makes this a coroutine; without it the exception would leave the call
    // itself instead of the running task.
    co_return;
  }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  std::shared_ptr<relay::IntervalSlot> slot = std::make_shared<relay::IntervalSlot>();
  std::shared_ptr<scope::BridgeScope> bridges = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  int runs = 0;
  int created_ = 0;
};

TEST_F(RejectionHookTest, OneFollowUpPerMinuteUnderTheGate) {
  const auto h = hook();
  h.fire();
  // Checked before the drain: the entry is taken inside `fire`, not when the task starts.
  EXPECT_EQ(bridges->gate().value().count, 1u);
  vq_test::drain(io);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(bridges->gate().value().count, 0u) << "the task's end releases its entry";

  clock->advance(59s);
  h.fire();
  vq_test::drain(io);
  EXPECT_EQ(created(), 1);
  // 59 s + 1 s is exactly 60 s after the first claim, and that is enough. The refused try at 59 s
  // did not start the interval again.
  clock->advance(1s);
  h.fire();
  vq_test::drain(io);
  EXPECT_EQ(runs, 2);
}

TEST_F(RejectionHookTest, WhileTheScopeDrainsTheFollowUpIsMadeButNeverRuns) {
  // Closing the gate refuses new entries, so the awaitable that was made is dropped unstarted.
  bridges->gate().close();
  const auto h = hook();
  h.fire();
  vq_test::drain(io);
  EXPECT_EQ(created(), 1);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(bridges->gate().value().count, 0u);
  clock->advance(30s);
  h.fire();  // the claim stays spent: nothing at all
  EXPECT_EQ(created(), 1);
}

TEST_F(RejectionHookTest, TheDrainSignalStopsTheFollowUp) {
  relay::FollowUp waits = [this]() -> asio::awaitable<void> {
    ++created_;
    return wait_forever(clock, &runs);
  };
  const relay::RejectionHook h(slot, bridges, std::move(waits), clock);
  h.fire();
  vq_test::drain(io);
  EXPECT_EQ(bridges->gate().value().count, 1u);
  bridges->drain_signal().cancel();
  vq_test::drain(io);
  EXPECT_EQ(bridges->gate().value().count, 0u);
  EXPECT_EQ(runs, 0);
}

TEST_F(RejectionHookTest, APanickingFollowUpIsOneServicePanic) {
  vq_test::LogCapture logs;
  const relay::RejectionHook h(slot, bridges, [] { return explode(); }, clock);
  h.fire();
  vq_test::drain(io);
  EXPECT_EQ(bridges->gate().value().count, 0u);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("ERROR desktop_core::bridge::scope: bridge service task panicked"));
}

}  // namespace
