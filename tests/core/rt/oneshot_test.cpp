/*
 * Checks a channel that carries one value from a sender to a receiver, and what each end learns
 * when the other goes away. The waiting coroutine runs as a task on an io_context: a drain brings
 * it to its wait, the test then sends, drops an end or aborts the task, and another drain lets the
 * task finish.
 */
#include "core/rt/oneshot.hpp"

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

// Borrows the receiver, so it must outlive the task, and the test can still call try_recv on it
// afterwards.
asio::awaitable<std::expected<std::string, rt::WaitStatus>> receive(rt::OneShotReceiver<std::string>& rx) {
  co_return co_await rx.recv();
}

TEST(OneShot, TheValueArrivesOnceAndASecondSendGivesItBack) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto task = rt::spawn(io.get_executor(), receive(rx), kNote);
  vq_test::drain(io);
  EXPECT_FALSE(task.finished());
  EXPECT_TRUE(tx.send("exit 0").has_value());
  auto again = tx.send("exit 1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "exit 1");
  vq_test::drain(io);
  EXPECT_EQ(task.take()->value(), "exit 0");
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(OneShot, TheSenderNoticesTheReceiverDrop) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<int>();
  auto watcher = rt::spawn(io.get_executor(), tx.receiver_dropped(), kNote);
  vq_test::drain(io);
  EXPECT_FALSE(watcher.finished());
  EXPECT_FALSE(tx.receiver_gone());
  { auto gone = std::move(rx); }
  vq_test::drain(io);
  EXPECT_EQ(watcher.take()->value(), rt::WaitStatus::ready);
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_EQ(tx.send(7).error(), 7);
}

TEST(OneShot, TheReceiverSeesTheSenderGoneWithoutAValue) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto task = rt::spawn(io.get_executor(), receive(rx), kNote);
  vq_test::drain(io);
  { auto gone = std::move(tx); }
  vq_test::drain(io);
  auto outcome = task.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  // The closed status sits in the innermost layer, the result of recv(); the task around it ended
  // normally.
  EXPECT_EQ(outcome->value().error(), rt::WaitStatus::closed);
}

TEST(OneShot, ACutReceiveLeavesALaterValueInTheChannel) {
  asio::io_context io;
  auto [tx, rx] = rt::make_oneshot<std::string>();
  auto task = rt::spawn(io.get_executor(), receive(rx), kNote);
  vq_test::drain(io);
  // The abort ends the wait but not the receiver, which the test still owns, so the later send is
  // accepted.
  task.abort();
  vq_test::drain(io);
  EXPECT_EQ(task.take()->error(), rt::TaskEnd::cancelled);
  ASSERT_TRUE(tx.send("late").has_value());
  EXPECT_EQ(rx.try_recv(), "late");
}

}  // namespace
