/*
 * Checks the two ways of waking a waiter: notify_one wakes one or, with nobody waiting, leaves a
 * single permit for the next, while notify_waiters wakes those already waiting and leaves nothing.
 * The first tests run waits as tasks on an io_context, drain it to bring them to their suspension
 * or end, then look at the count of ready waits and at the leftover permit. The last one plays the
 * exchange between real threads.
 */
#include "core/rt/notify.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

asio::awaitable<rt::WaitStatus> wait_once(rt::Notify& notify, int& woken) {
  const rt::WaitStatus status = co_await notify.notified();
  if (status == rt::WaitStatus::ready) ++woken;
  co_return status;
}

TEST(Notify, NotifyBeforeTheWaitLeavesOnePermitThatDoesNotAddUp) {
  asio::io_context io;
  rt::Notify notify;
  int woken = 0;
  notify.notify_one();
  // With nobody waiting yet, the second notify adds nothing to the first one's permit: one task
  // takes it and the other stays suspended, so woken is 1.
  notify.notify_one();
  auto first = rt::spawn(io.get_executor(), wait_once(notify, woken), kNote);
  auto second = rt::spawn(io.get_executor(), wait_once(notify, woken), kNote);
  vq_test::drain(io);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(first.finished());
  EXPECT_FALSE(second.finished());

  notify.notify_one();
  vq_test::drain(io);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(notify.try_take_permit());
}

TEST(Notify, NotifyWaitersWakesEveryWaiterAndStoresNoPermit) {
  asio::io_context io;
  rt::Notify notify;
  int woken = 0;
  auto a = rt::spawn(io.get_executor(), wait_once(notify, woken), kNote);
  auto b = rt::spawn(io.get_executor(), wait_once(notify, woken), kNote);
  // Both tasks must reach their wait before the notify, because notify_waiters stores nothing for
  // a task that comes later.
  vq_test::drain(io);
  notify.notify_waiters();
  vq_test::drain(io);
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(notify.try_take_permit());
}

TEST(Notify, AnAbortedWaiterConsumesNothing) {
  asio::io_context io;
  rt::Notify notify;
  int woken = 0;
  auto waiter = rt::spawn(io.get_executor(), wait_once(notify, woken), kNote);
  vq_test::drain(io);
  waiter.abort();
  vq_test::drain(io);
  ASSERT_TRUE(waiter.finished());

  notify.notify_one();  // nobody waits any more: it must become the permit
  EXPECT_EQ(woken, 0);
  EXPECT_TRUE(notify.try_take_permit());
}

// A ping-pong between a runtime task and a foreign thread: a lost wake-up would hang the exchange.
TEST(Notify, NoWakeUpIsLostBetweenThreads) {
  auto runtime = rt::Runtime::build({.worker_threads = 3});
  ASSERT_TRUE(runtime.has_value());
  rt::Notify ping;
  rt::Notify pong;
  constexpr int kRounds = 2000;
  // The references are passed as parameters, not captured: the temporary lambda is gone after this
  // statement, while the coroutine frame keeps its parameters.
  auto task = (*runtime)->spawn(
      [](rt::Notify& ping, rt::Notify& pong) -> asio::awaitable<int> {
        int rounds = 0;
        while (rounds < kRounds) {
          if (co_await ping.notified() != rt::WaitStatus::ready) break;
          ++rounds;
          pong.notify_one();
        }
        co_return rounds;
      }(ping, pong),
      kNote);
  std::atomic<int> answered{0};
  std::thread driver([&] {
    for (int i = 0; i < kRounds; ++i) {
      // One ping goes out per pong taken back, so neither Notify ever has to hold two permits,
      // which would merge into one.
      ping.notify_one();
      // Wait for the answer by taking pong's permit; the task stores it when this thread is not waiting.
      while (!pong.try_take_permit()) std::this_thread::yield();
      ++answered;
    }
  });
  driver.join();
  EXPECT_EQ(answered.load(), kRounds);
  while (!task.finished()) std::this_thread::yield();
  (*runtime)->shutdown();
  auto outcome = task.take();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, kRounds);
}

}  // namespace
