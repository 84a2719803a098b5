#include "core/rt/select.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/rt/notify.hpp"
#include "core/rt/oneshot.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

// The race of a worker generation: cancellation, then the process exit, then the link's death watch.
struct Race {
  rt::CancelToken token;
  std::pair<rt::OneShotSender<int>, rt::OneShotReceiver<int>> exit = rt::make_oneshot<int>();
  std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> death = rt::make_watch<int>(0);

  asio::awaitable<std::size_t> run() {
    auto won = co_await rt::select_biased(token.cancelled(), exit.second.ready(), death.second.changed());
    co_return won.index();
  }
};

TEST(SelectBiased, WhenSeveralAreReadyTheEarliestAlternativeWins) {
  struct Case {
    bool cancel, exit, death;
    std::size_t winner;
  };
  const Case cases[] = {
      {true, true, true, 0}, {false, true, true, 1}, {false, false, true, 2},
      {true, false, true, 0}, {true, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cancel << c.exit << c.death);
    // Ready before the race starts.
    {
      asio::io_context io;
      Race race;
      if (c.death) race.death.first.send(1);
      if (c.exit) (void)race.exit.first.send(0);
      if (c.cancel) race.token.cancel();
      auto task = rt::spawn(io.get_executor(), race.run(), kNote);
      vq_test::drain(io);
      EXPECT_EQ(task.take()->value(), c.winner);
    }
    // Made ready together while the race waits.
    {
      asio::io_context io;
      Race race;
      auto task = rt::spawn(io.get_executor(), race.run(), kNote);
      vq_test::drain(io);
      ASSERT_FALSE(task.finished());
      if (c.death) race.death.first.send(1);
      if (c.exit) (void)race.exit.first.send(0);
      if (c.cancel) race.token.cancel();
      vq_test::drain(io);
      EXPECT_EQ(task.take()->value(), c.winner);
    }
  }
}

TEST(SelectBiased, TheLosersAreCutAndConsumeNothing) {
  asio::io_context io;
  rt::Notify bell;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto task = rt::spawn(
      io.get_executor(),
      [](rt::Notify& bell, rt::OneShotReceiver<std::string>& rx) -> asio::awaitable<std::size_t> {
        auto won = co_await rt::select_biased(bell.notified(), rx.ready());
        co_return won.index();
      }(bell, rx),
      kNote);
  vq_test::drain(io);
  ASSERT_TRUE(tx.send("exit").has_value());
  vq_test::drain(io);
  EXPECT_EQ(task.take()->value(), 1u);
  // The notify wait is gone, so a notify becomes a permit; the value is still there to take.
  bell.notify_one();
  EXPECT_TRUE(bell.try_take_permit());
  EXPECT_EQ(rx.try_recv(), "exit");
}

TEST(SelectBiased, TheWinnersExceptionIsRethrownAndAbortingTheTaskCutsTheRace) {
  asio::io_context io;
  // Throws at its first step inside the race, not when it is made.
  auto thrower = []() -> asio::awaitable<int> {
    co_await asio::this_coro::executor;
    throw std::runtime_error("boom");
  };
  auto caught = rt::spawn(
      io.get_executor(),
      [](auto thrower) -> asio::awaitable<bool> {
        rt::Notify never;
        try {
          co_await rt::select_biased(never.notified(), thrower());
        } catch (const std::runtime_error&) {
          co_return true;
        }
        co_return false;
      }(thrower),
      kNote);
  vq_test::drain(io);
  EXPECT_EQ(caught.take()->value(), true);

  rt::Notify a;
  rt::Notify b;
  auto stuck = rt::spawn(
      io.get_executor(),
      [](rt::Notify& a, rt::Notify& b) -> asio::awaitable<void> {
        co_await rt::select_biased(a.notified(), b.notified());
        co_await a.notified();
      }(a, b),
      kNote);
  vq_test::drain(io);
  stuck.abort();
  vq_test::drain(io);
  EXPECT_EQ(stuck.take()->error(), rt::TaskEnd::cancelled);
  a.notify_one();
  b.notify_one();
  EXPECT_TRUE(a.try_take_permit());
  EXPECT_TRUE(b.try_take_permit());
}

}  // namespace

namespace {

// A runtime task follows a watch that a foreign thread changes as fast as it can, until the token wins the race.
// Whatever the interleaving, the task ends through the cancellation branch, not as cancelled or panicked.
TEST(SelectBiased, UnderThreadsAFollowerEndsThroughTheCancellationBranch) {
  auto runtime = rt::Runtime::build({.worker_threads = 4});
  ASSERT_TRUE(runtime.has_value());
  for (int round = 0; round < 20; ++round) {
    rt::CancelToken token;
    auto [tx, rx] = rt::make_watch<int>(0);
    auto follower = (*runtime)->spawn(
        [](rt::CancelToken token, rt::WatchReceiver<int> rx) -> asio::awaitable<int> {
          int changes = 0;
          for (;;) {
            auto won = co_await rt::select_biased(token.cancelled(), rx.changed());
            if (won.index() == 0) co_return changes;
            ++changes;
          }
        }(token, rx),
        kNote);
    for (int i = 1; i <= 300; ++i) tx.send(i);
    token.cancel();
    auto outcome = follower.wait_blocking();
    ASSERT_TRUE(outcome.has_value()) << rt::display(outcome.error());
    EXPECT_LE(*outcome, 300);
  }
}

}  // namespace
