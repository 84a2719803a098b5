// The relay session's send queue and the analytics client's flush wait.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/flush.hpp"
#include "core/bridge/relay/send_queue.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "tests/support/io_drive.hpp"

namespace {

namespace ss = desktop_core::bridge::relay::session;
namespace an = desktop_core::analytics;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pending send is the frame's first byte, so the order is visible.
using State = ss::SendState<int>;

// The returned callable keeps a reference to sent, so the vector must outlive a State that holds
// it. A frame needs at least one byte, because front() of an empty one is undefined.
State::Sender sender(std::vector<int>& sent) {
  return [&sent](ss::Frame frame) {
    sent.push_back(frame.front());
    return static_cast<int>(frame.front());
  };
}

TEST(SendQueue, OneSendAtATimeInQueueOrder) {
  std::vector<int> sent;
  State state;
  for (std::uint8_t b = 1; b <= 20; ++b) state.queue.push_back(ss::Frame(10, b));
  // Each frame is charged its 10 bytes plus 64, so 20 frames owe 1480. The in_flight entry checked
  // below holds 10, without the 64, yet twenty finishes must bring this count to exactly 0.
  state.pending_bytes = 20 * (10 + 64);
  EXPECT_GT(state.queue.capacity(), 16u);

  ss::start_next_send(state);  // no sender yet: no frame is taken
  EXPECT_EQ(state.queue.size(), 20u);
  state.sender.emplace(sender(sent));
  ss::start_next_send(state);
  ss::start_next_send(state);  // a send in flight: nothing more
  EXPECT_EQ(sent, std::vector<int>{1});
  ASSERT_TRUE(state.in_flight);
  EXPECT_EQ(state.in_flight->second, 10u);

  // The first send went out above, and a finish releases one send and starts the next, so 19
  // finishes bring the sent count to 20 with the last frame still in flight. The finish after the
  // capacity check releases that one.
  for (int i = 0; i < 19; ++i) ss::finish_send(state, sender(sent));
  EXPECT_EQ(sent.size(), 20u);
  EXPECT_EQ(sent.back(), 20);
  EXPECT_TRUE(state.queue.empty());
  EXPECT_EQ(state.queue.capacity(), 16u) << "the last frame taken shrinks the storage to 16";
  ss::finish_send(state, sender(sent));
  EXPECT_FALSE(state.in_flight);
  EXPECT_EQ(state.pending_bytes, 0u);
  ss::finish_send(state, sender(sent));  // nothing in flight, nothing queued: the count stays 0
  EXPECT_EQ(state.pending_bytes, 0u);
}

struct FakeHandle final : an::FlushHandle {
  std::optional<an::FlushOutcome> answer() override { return tx.get(); }
  // Ends once the watch holds an outcome; the predicate passes over the initial nullopt. The
  // status tells how the wait ended, while the outcome itself is read through answer().
  asio::awaitable<rt::WaitStatus> answered() override {
    auto rx = tx.subscribe();
    const auto has = [](const std::optional<an::FlushOutcome>& v) { return v.has_value(); };
    const rt::WaitStatus status = co_await rx.wait_for(has);
    co_return status;
  }
  rt::WatchSender<std::optional<an::FlushOutcome>> tx = rt::make_watch<std::optional<an::FlushOutcome>>(std::nullopt).first;
};

struct FakeClient final : an::OutboxClient {
  std::shared_ptr<an::FlushHandle> begin_flush(rt::Duration d) override {
    begun.push_back(d);
    return handle;
  }
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();
  std::vector<rt::Duration> begun;
};

struct FlushTest : testing::Test {
  // Declared before io and so destroyed after it: frames still held by the io_context may be
  // waiting on this clock.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
  FakeClient client;
};

TEST_F(FlushTest, TheFlushStartsAtOnceAndItsAnswerWins) {
  // An asio awaitable does not run its body until it is awaited, so a begun list already filled
  // here means flush_outbox calls begin_flush during the call itself.
  auto op = an::flush_outbox(client, 3s, clock);
  EXPECT_EQ(client.begun, std::vector<rt::Duration>{3s}) << "started before the first poll";
  auto task = rt::spawn(io.get_executor(), std::move(op), {"tests", "flush panicked"});
  vq_test::drain(io);
  clock->advance(1s);
  client.handle->tx.send(an::FlushOutcome::panicked);
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(task.take()->value(), an::FlushOutcome::panicked);
}

TEST_F(FlushTest, AnAnswerAtTheDeadlineWinsOverTheDeadline) {
  auto task = rt::spawn(io.get_executor(), an::flush_outbox(client, 3s, clock), {"tests", "flush panicked"});
  vq_test::drain(io);
  // Answer and deadline both fall due before the loop runs again, so the next drain finds the two
  // ready together and the answer must win.
  client.handle->tx.send(an::FlushOutcome::flushed);
  clock->advance(3s);
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(task.take()->value(), an::FlushOutcome::flushed);
}

TEST_F(FlushTest, NoAnswerByTheDeadlineIsAWriteStillRunning) {
  auto task = rt::spawn(io.get_executor(), an::flush_outbox(client, 3s, clock), {"tests", "flush panicked"});
  vq_test::drain(io);
  // One millisecond short of the 3 s deadline the task must still wait; 2999 ms + 1 ms lands
  // exactly on it, which already counts as passed.
  clock->advance(2999ms);
  vq_test::drain(io);
  EXPECT_FALSE(task.finished());
  clock->advance(1ms);
  vq_test::drain(io);
  ASSERT_TRUE(task.finished());
  EXPECT_EQ(task.take()->value(), an::FlushOutcome::write_runs);
}

}  // namespace
