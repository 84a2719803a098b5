#include "core/rt/async_lock.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

// Takes the lock, records its turn and keeps the guard until `release` is set and the holder is woken.
asio::awaitable<void> take_in_turn(rt::AsyncLock& lock, int turn, std::vector<int>& order,
                                   std::optional<rt::AsyncLock::Guard>& held) {
  auto taking = lock.lock();
  std::optional<rt::AsyncLock::Guard> guard = co_await std::move(taking);
  if (!guard) co_return;
  order.push_back(turn);
  held.emplace(std::move(*guard));
}

TEST(AsyncLock, OnePermitThatWaitersGetInTurnAndACutWaiterLeavesAlone) {
  asio::io_context io;
  rt::AsyncLock lock;
  std::optional<rt::AsyncLock::Guard> first = lock.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(lock.try_lock()) << "held";

  std::vector<int> order;
  std::optional<rt::AsyncLock::Guard> a;
  std::optional<rt::AsyncLock::Guard> b;
  std::optional<rt::AsyncLock::Guard> cut;
  auto waiter_a = rt::spawn(io.get_executor(), take_in_turn(lock, 1, order, a), kNote);
  auto waiter_cut = rt::spawn(io.get_executor(), take_in_turn(lock, 9, order, cut), kNote);
  auto waiter_b = rt::spawn(io.get_executor(), take_in_turn(lock, 2, order, b), kNote);
  vq_test::drain(io);
  waiter_cut.abort();
  vq_test::drain(io);
  EXPECT_TRUE(order.empty());

  first.reset();
  vq_test::drain(io);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(lock.try_lock()) << "handed to the first waiter, not freed";
  a.reset();
  vq_test::drain(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2})) << "the cut waiter took no turn";
  b.reset();
  EXPECT_TRUE(lock.try_lock()) << "free again once the last holder let go";
  EXPECT_TRUE(waiter_a.finished() && waiter_b.finished() && waiter_cut.finished());
}

}  // namespace
