/*
 * Checks a channel that holds one latest value and counts its changes, so a slow receiver skips
 * values in between but still learns of the last one. The waits are coroutines spawned on a local
 * io_context, and the drains between sends decide which values a waiter gets to see. Moving a
 * handle into a short inner block destroys it there, which is how a sender or receiver goes away
 * in mid-test.
 */
#include "core/rt/watch.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace rt = desktop_core::rt;
namespace asio = boost::asio;

namespace {

const rt::PanicNote kNote{"tests::rt", "test task panicked"};

// Records each change it sees, until the senders are gone.
asio::awaitable<std::vector<int>> follow(rt::WatchReceiver<int> rx) {
  std::vector<int> seen;
  while (co_await rx.changed() == rt::WaitStatus::ready) seen.push_back(rx.get());
  co_return seen;
}

TEST(Watch, VersionCountsChangesAndAReceiverSeesTheLatestValue) {
  auto [tx, rx] = rt::make_watch<int>(0);
  EXPECT_EQ(rx.version(), 0u);
  EXPECT_FALSE(rx.has_changed());
  // Sending the value already held is no change, so the version stays at 0.
  EXPECT_FALSE(tx.send_if_changed(0));
  EXPECT_EQ(tx.version(), 0u);
  tx.send(1);
  tx.send(2);
  // The callback edits the value in place, 2 to 3, and its true result is what raises the version
  // to 3.
  EXPECT_TRUE(tx.send_if_modified([](int& v) { return ++v == 3; }));
  EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
  EXPECT_EQ(rx.version(), 3u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark_seen(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ChangedWakesOncePerWaitAndEndsWithClosedWhenTheSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  auto task = rt::spawn(io.get_executor(), follow(rx), kNote);
  vq_test::drain(io);
  tx.send(1);
  // Lets the follower record 1 first. Without this drain 3 would replace 1 unseen, and the list
  // would be {3, 4}.
  vq_test::drain(io);
  tx.send(2);
  tx.send(3);  // both before the follower runs: it sees only the latest
  vq_test::drain(io);
  tx.send(4);  // unseen when the sender goes: still reported before closed
  { auto gone = std::move(tx); }
  vq_test::drain(io);
  auto outcome = task.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, (std::vector<int>{1, 3, 4}));
  EXPECT_TRUE(rx.sender_gone());
}

TEST(Watch, CopiesOfTheSenderKeepTheChannelOpen) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  auto copy = tx;
  { auto gone = std::move(tx); }
  auto task = rt::spawn(io.get_executor(), follow(rx), kNote);
  vq_test::drain(io);
  // The first sender is gone, but its copy still counts, so the wait goes on.
  EXPECT_FALSE(task.finished());
  copy.send(5);
  { auto gone = std::move(copy); }
  vq_test::drain(io);
  auto outcome = task.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, (std::vector<int>{5}));
}

TEST(Watch, SubscribeAfterEveryReceiverWasDroppedStartsAtTheCurrentVersion) {
  auto [tx, rx] = rt::make_watch<std::string>("a");
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  tx.send("b");
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 1u);
  // A new subscription treats "b" as already seen, though this receiver never read it.
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.get(), "b");
  EXPECT_EQ(late.read([](const std::string& s) { return s.size(); }), 1u);
}

TEST(Watch, WaitForChecksTheCurrentValueFirstAndEndsWhenTheSenderGoes) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(1);
  auto at_one = rt::spawn(io.get_executor(), rx.wait_for([](int v) { return v == 1; }), kNote);
  // Each wait has a receiver of its own, so the three conditions are followed independently.
  auto rx2 = rx;
  auto at_three = rt::spawn(io.get_executor(), rx2.wait_for([](int v) { return v == 3; }), kNote);
  auto rx3 = rx;
  auto at_nine = rt::spawn(io.get_executor(), rx3.wait_for([](int v) { return v == 9; }), kNote);
  vq_test::drain(io);
  // Finished without any send, because the starting value 1 already matches.
  EXPECT_TRUE(at_one.finished());
  tx.send(2);
  vq_test::drain(io);
  EXPECT_FALSE(at_three.finished());
  tx.send(3);
  vq_test::drain(io);
  EXPECT_EQ(at_three.take()->value(), rt::WaitStatus::ready);
  { auto gone = std::move(tx); }
  vq_test::drain(io);
  EXPECT_EQ(at_nine.take()->value(), rt::WaitStatus::closed);
}

TEST(Watch, TheSenderSeesTheLastReceiverGo) {
  asio::io_context io;
  auto [tx, rx] = rt::make_watch<int>(0);
  auto closed = rt::spawn(io.get_executor(), tx.closed(), kNote);
  vq_test::drain(io);
  EXPECT_FALSE(closed.finished());
  { auto gone = std::move(rx); }
  vq_test::drain(io);
  // The event awaited here is the receivers' end, so it answers ready, not closed.
  EXPECT_EQ(closed.take()->value(), rt::WaitStatus::ready);
}

}  // namespace
