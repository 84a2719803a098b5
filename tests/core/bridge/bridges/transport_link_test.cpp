// The link of one worker transport: when it counts as over, its watcher, its link tasks and its end hooks.

#include "core/bridge/bridges/transport_link.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ipc/lifecycle.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/watch.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_pipe.hpp"

namespace {

namespace bridges = desktop_core::bridge::bridges;
namespace ipc = desktop_core::ipc;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;

// Has to outlive the task that points to it, which is why tests end or drop their tasks before the
// probe leaves scope.
struct Probe {
  bool started = false;
  int dropped = 0;
};

// Counts the destruction of the coroutine frame that owns it. A move leaves the old mark with a
// null probe, so a task adds exactly one to the count however often its mark was moved on the way
// into the frame.
class Mark {
 public:
  explicit Mark(Probe* probe) : probe_(probe) {}
  Mark(Mark&& other) noexcept : probe_(std::exchange(other.probe_, nullptr)) {}
  Mark(const Mark&) = delete;
  ~Mark() {
    if (probe_) ++probe_->dropped;
  }

 private:
  Probe* probe_;
};

// The mark is a by-value parameter, so it lives in the coroutine frame and is destroyed with it
// even if the body never ran. That case shows as started false with dropped at 1. The sleep has no
// end of its own, so only a cancelled or dropped task finishes.
asio::awaitable<void> wait_forever(Probe* probe, [[maybe_unused]] Mark mark, std::shared_ptr<rt::VirtualClock> clock) {
  probe->started = true;
  const rt::WaitStatus slept = co_await clock->sleep_until(rt::kNever);
  (void)slept;
}

// The senders of a transport's three end indicators.
struct Ends {
  // Optional, so that a test can destroy a single sender and show the link an indicator whose
  // source has gone.
  std::optional<rt::WatchSender<bool>> closed;
  std::optional<rt::WatchSender<std::uint8_t>> death;
  std::optional<rt::WatchSender<std::uint8_t>> close;

  // Subscribes anew at each call and needs all three senders present, so it has to be called
  // before one of them is reset.
  bridges::EndWatches watches() const {
    return {closed->subscribe(), death->subscribe(), close->subscribe()};
  }
  // Receivers other than the link's own: the watcher's.
  std::size_t watcher_receivers() const { return closed->receiver_count() - 1; }
};

// Only the senders are kept. The receiver of each new pair is dropped at once, so the receiver
// counts later on include just those that come from watches().
Ends fresh_ends() {
  return Ends{rt::make_watch<bool>(false).first, rt::make_watch<std::uint8_t>(bridges::kNoReason).first,
              rt::make_watch<std::uint8_t>(bridges::kNoReason).first};
}

enum class End { closed, death, close, closed_gone, death_gone, close_gone };

void show(Ends& ends, End end) {
  switch (end) {
    case End::closed: ends.closed->send(true); break;
    // Zero is a reason like any other. Only kNoReason stands for "no end", so a check for a
    // non-zero byte would miss this one.
    case End::death: ends.death->send(0); break;
    case End::close: ends.close->send(17); break;
    case End::closed_gone: ends.closed.reset(); break;
    case End::death_gone: ends.death.reset(); break;
    case End::close_gone: ends.close.reset(); break;
  }
}

struct TransportLinkTest : testing::Test {
  asio::awaitable<void> task(Probe& probe) { return wait_forever(&probe, Mark(&probe), clock); }

  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  asio::io_context io;
};

TEST_F(TransportLinkTest, ALinkOverAnEndedTransportIsOverAtOnce) {
  for (const End end : {End::closed, End::death, End::close}) {
    SCOPED_TRACE(static_cast<int>(end));
    Ends ends = fresh_ends();
    // The end is shown before the link exists, so make() has to read the current values and cannot
    // rely on a later change.
    show(ends, end);
    auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
    EXPECT_TRUE(link->end_token().is_cancelled());
    EXPECT_EQ(ends.watcher_receivers(), 0u) << "no watcher";

    Probe probe;
    // The link is already over, so the coroutine is destroyed unstarted inside this call: dropped
    // is 1 while started remains false.
    link->spawn_task(task(probe));
    EXPECT_EQ(probe.dropped, 1) << "dropped before spawn_task answered";
    bool hooked = false;
    link->on_over([&] { hooked = true; });
    EXPECT_TRUE(hooked) << "run on this thread";
    EXPECT_EQ(vq_test::drain(io), 0u) << "nothing was spawned";
    EXPECT_FALSE(probe.started);
  }
}

TEST_F(TransportLinkTest, ReasonByteNoneIsNoEnd) {
  Ends ends = fresh_ends();
  ends.death->send(bridges::kNoReason);
  auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
  EXPECT_FALSE(link->is_over());
  EXPECT_EQ(ends.watcher_receivers(), 1u);
  vq_test::drain(io);
  // The send wakes the watcher although the value means no end. It has to look at the value and go
  // back to waiting, and the receiver it still holds proves that it did.
  ends.close->send(bridges::kNoReason);  // a change that holds no reason
  vq_test::drain(io);
  EXPECT_FALSE(link->end_token().is_cancelled());
  EXPECT_EQ(ends.watcher_receivers(), 1u) << "the watcher waits on";
  link.reset();
  vq_test::drain(io);
}

// The watcher is queued by make() but takes its first step only in the drain. Whatever was shown
// in between must be found from the current value or the lost sender, as there may be no further
// change to wake it.
TEST_F(TransportLinkTest, AnEndShownBeforeTheWatchersFirstStepStillEndsTheLink) {
  for (const End end : {End::closed, End::death, End::close, End::closed_gone, End::death_gone, End::close_gone}) {
    SCOPED_TRACE(static_cast<int>(end));
    Ends ends = fresh_ends();
    auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
    Probe probe;
    link->spawn_task(task(probe));
    show(ends, end);
    // end_token() only hands out the token and does not look at the indicators, so the link still
    // seems alive until the watcher has run.
    EXPECT_FALSE(link->end_token().is_cancelled());
    vq_test::drain(io);
    EXPECT_TRUE(link->end_token().is_cancelled());
    EXPECT_EQ(probe.dropped, 1) << "the link task ended with the link";
    // For closed_gone there is no sender left to ask for a receiver count.
    if (ends.closed) {
      EXPECT_EQ(ends.watcher_receivers(), 0u) << "the watcher let its receivers go";
    }
  }
}

TEST_F(TransportLinkTest, IsOverOnAClosedFlagEndsATaskStartedJustBefore) {
  Ends ends = fresh_ends();
  auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
  Probe probe;
  link->spawn_task(task(probe));
  vq_test::drain(io);
  ASSERT_TRUE(probe.started);
  ends.closed->send(true);
  // Unlike end_token(), is_over() reads the closed flag itself and cancels the token within the
  // call. The task's frame is still destroyed only when io runs next.
  EXPECT_TRUE(link->is_over());
  EXPECT_TRUE(link->end_token().is_cancelled()) << "before anything else ran";
  vq_test::drain(io);
  EXPECT_EQ(probe.dropped, 1);
}

TEST_F(TransportLinkTest, AHookRunsOnceWhenTheLinkEnds) {
  Ends ends = fresh_ends();
  auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
  int hooked = 0;
  link->on_over([&] { ++hooked; });
  vq_test::drain(io);
  // Registering on a live link must not run the hook; it waits for the end, and then the count
  // stays at one.
  EXPECT_EQ(hooked, 0);
  ends.close->send(3);
  vq_test::drain(io);
  EXPECT_EQ(hooked, 1);
}

TEST_F(TransportLinkTest, TheLinksDestructionEndsItsTasksAndWatcher) {
  Ends ends = fresh_ends();
  auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
  // The token is copied out first because it is examined after the link has been destroyed.
  const rt::CancelToken end = link->end_token();
  Probe probe;
  link->spawn_task(task(probe));
  vq_test::drain(io);
  link.reset();
  EXPECT_TRUE(end.is_cancelled());
  vq_test::drain(io);
  EXPECT_EQ(probe.dropped, 1);
  // Zero covers the link's own receiver as well as the watcher's, so neither survives the link.
  EXPECT_EQ(ends.closed->receiver_count(), 0u);
}

TEST_F(TransportLinkTest, ALinkTaskPanicIsLoggedOnceAndTheLinkGoesOn) {
  vq_test::LogCapture logs;
  Ends ends = fresh_ends();
  auto link = bridges::TransportLink::make(ends.watches(), io.get_executor());
  auto explode = []() -> asio::awaitable<void> {
    // The co_return after the throw makes the lambda a coroutine. The exception therefore arises
    // when the task runs on io and not here, where explode() is called.
    throw std::runtime_error("link work");
    co_return;
  };
  Probe beside;
  link->spawn_task(explode());
  link->spawn_task(task(beside));
  vq_test::drain(io);
  // A failing task takes neither the link nor its neighbour along: the other task still waits with
  // its mark in place.
  EXPECT_FALSE(link->is_over());
  EXPECT_EQ(beside.dropped, 0);
  EXPECT_THAT(logs.lines(), testing::ElementsAre("ERROR desktop_core::bridge::scope: bridge task panicked"));
  link.reset();  // ends the other before its probe goes
  vq_test::drain(io);
  EXPECT_EQ(beside.dropped, 1);
}

// Over the worker link's own end watches.
TEST_F(TransportLinkTest, FollowsARealTransport) {
  auto make_transport = [&] {
    auto out = vq_test::MemoryPipe::make();
    auto in = vq_test::MemoryPipe::make();
    return ipc::transport::Transport::start(io.get_executor(), out->source(), in->sink(), clock).transport;
  };
  {
    auto transport = make_transport();
    auto link = bridges::TransportLink::make(*transport, io.get_executor());
    vq_test::drain(io);
    EXPECT_FALSE(link->is_over());
    // The link was made while the transport lived, so this end reaches it through the watcher and
    // needs a drain. In the second block the transport has ended before make(), and the token is
    // cancelled without one.
    transport->die(ipc::lifecycle::DeathReason::invalid_json);
    vq_test::drain(io);
    EXPECT_TRUE(link->end_token().is_cancelled());
    transport->hard_close();
  }
  {
    auto transport = make_transport();
    transport->hard_close();
    auto link = bridges::TransportLink::make(*transport, io.get_executor());
    EXPECT_TRUE(link->end_token().is_cancelled());
  }
  // Both transports and their links are gone by now; this lets the work they left on io run out.
  vq_test::drain(io);
}

}  // namespace
