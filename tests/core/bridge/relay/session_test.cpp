#include "core/bridge/relay/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ipc/frame.hpp"
#include "core/ipc/lifecycle.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace desktop_core::bridge::relay::session {
namespace {

using namespace std::chrono_literals;
using ipc::writer::SendCode;

constexpr std::string_view kPause = R"({"pause":true,"t":"backpressure"})";
constexpr std::string_view kResume = R"({"pause":false,"t":"backpressure"})";
constexpr std::uint32_t kChannel = 7;

// The writer handle: records the payload of every frame it queues on the relay channel, and answers `answer`.
struct FakeHandle {
  std::vector<std::string> sent;
  SendCode answer = SendCode::queued;

  SessionLink link() {
    return SessionLink{"6f1c2a7e-33b4-4c2f-9a51-0d5e8f2b7c11", ipc::wire::Direction::in, kChannel,
                       [this](std::uint32_t channel, std::string frame) {
                         EXPECT_EQ(channel, kChannel);
                         if (answer == SendCode::queued) sent.push_back(frame.substr(ipc::frame::kHeaderSize));
                         return answer;
                       }};
  }
};

// The socket's writing half: a pending write is the number of the write; the frames written are kept in order.
struct FakeSocket {
  std::vector<Frame> written;

  Outbound<std::size_t>::Writer writer() {
    return [this](Frame frame) {
      written.push_back(std::move(frame));
      return written.size();
    };
  }
};

// One queue with its fakes; tables make one per row.
struct Rig {
  explicit Rig(std::shared_ptr<rt::VirtualClock> clock) : clock(std::move(clock)) {}

  std::shared_ptr<rt::VirtualClock> clock;
  FakeHandle handle;
  FakeSocket socket;
  SessionLink link = handle.link();
  Outbound<std::size_t> outbound{socket.writer(), clock};

  QueueAnswer queue(std::size_t length, std::uint8_t tag = 0) {
    return outbound.queue_data_frame(link, Frame(length, tag));
  }
  void finish(bool written = true) { outbound.finish_write(socket.writer(), written); }
  // Brings the count to exactly `bytes` with one frame, which goes into flight at once.
  void hold(std::uint64_t bytes) { ASSERT_EQ(queue(bytes - kFrameOverhead), QueueAnswer::go_on); }
  // Paused, with exactly `bytes` pending: the frame in flight pauses the next one, whose write then starts.
  void paused_holding(std::uint64_t bytes) {
    hold(64001);
    ASSERT_EQ(queue(bytes - kFrameOverhead), QueueAnswer::go_on);
    finish();
    ASSERT_TRUE(outbound.paused());
    ASSERT_EQ(outbound.pending_bytes(), bytes);
  }
};

struct OutboundTest : testing::Test, Rig {
  OutboundTest() : Rig(std::make_shared<rt::VirtualClock>()) {}
};

// The count before a frame decides: 64000 is no pause, 64001 is, and every frame above sends one again.
TEST_F(OutboundTest, PausesAboveTheThresholdForEveryFrame) {
  for (const auto& [held, want] : {std::pair<std::uint64_t, std::size_t>{64000, 0}, {64001, 1}}) {
    SCOPED_TRACE(held);
    Rig row(clock);
    row.hold(held);
    EXPECT_EQ(row.queue(10), QueueAnswer::go_on);
    EXPECT_EQ(row.handle.sent.size(), want);
    EXPECT_EQ(row.outbound.paused(), want == 1);
    EXPECT_EQ(row.outbound.pause_timer().has_value(), want == 1);
  }
  hold(64001);
  queue(0);
  queue(0);
  queue(0);
  EXPECT_THAT(handle.sent, testing::ElementsAre(kPause, kPause, kPause));
  ASSERT_TRUE(outbound.pause_timer());
  EXPECT_EQ(outbound.pause_timer()->next_tick(), clock->now() + 250ms) << "one timer, made with the first pause";
}

// While paused, a frame that finds 64000 or fewer bytes pending resumes at once and drops the timer; one that
// finds more pauses again and keeps the timer's schedule.
TEST_F(OutboundTest, AFrameWhilePausedResumesAtOrBelowTheThreshold) {
  for (const std::uint64_t held : {std::uint64_t{64000}, std::uint64_t{64001}}) {
    SCOPED_TRACE(held);
    Rig row(clock);
    row.paused_holding(held);
    const rt::Instant tick = row.outbound.pause_timer()->next_tick();
    clock->advance(100ms);
    row.queue(10);
    if (held == 64000) {
      EXPECT_THAT(row.handle.sent, testing::ElementsAre(kPause, kResume));
      EXPECT_FALSE(row.outbound.paused());
      EXPECT_FALSE(row.outbound.pause_timer()) << "the resume drops the timer";
    } else {
      EXPECT_THAT(row.handle.sent, testing::ElementsAre(kPause, kPause));
      EXPECT_TRUE(row.outbound.paused());
      ASSERT_TRUE(row.outbound.pause_timer());
      EXPECT_EQ(row.outbound.pause_timer()->next_tick(), tick) << "an armed timer is not restarted";
    }
  }
}

// The timer ticks every 250 ms while paused; the first tick that finds 64000 or less resumes.
TEST_F(OutboundTest, ThePauseTimerResumesOnTheFirstTickThatFindsRoom) {
  for (const std::uint64_t held : {std::uint64_t{64000}, std::uint64_t{64001}}) {
    SCOPED_TRACE(held);
    Rig row(clock);
    row.paused_holding(held);
    clock->advance(250ms);
    row.outbound.on_pause_tick(row.link);
    EXPECT_EQ(row.outbound.paused(), held > 64000);
    EXPECT_EQ(row.outbound.pause_timer().has_value(), held > 64000);
    EXPECT_EQ(row.handle.sent.back(), held > 64000 ? kPause : kResume);
  }
  hold(64001);
  queue(0);
  const rt::Instant made = clock->now();
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(outbound.pause_timer());
    EXPECT_EQ(outbound.pause_timer()->next_tick(), made + tick * 250ms);
    clock->advance(250ms);
    outbound.on_pause_tick(link);
    EXPECT_TRUE(outbound.paused()) << "64065 bytes still pending";
  }
  finish();  // 64 pending
  clock->advance(250ms);
  outbound.on_pause_tick(link);
  EXPECT_THAT(handle.sent, testing::ElementsAre(kPause, kResume));
  EXPECT_FALSE(outbound.paused());
  EXPECT_FALSE(outbound.pause_timer());
}

TEST_F(OutboundTest, ThePauseTimerWaitsOnTheClock) {
  boost::asio::io_context io;
  hold(64001);
  queue(0);
  int ticks = 0;
  auto wait = [](PauseTimer timer, int& ticks) -> boost::asio::awaitable<void> {
    const rt::WaitStatus status = co_await timer.wait();
    if (status == rt::WaitStatus::ready) ++ticks;
  };
  auto first = wait(*outbound.pause_timer(), ticks);
  auto handle = rt::spawn(io.get_executor(), std::move(first), {"test", "tick wait panicked"});
  vq_test::drain(io);
  clock->advance(249ms);
  vq_test::drain(io);
  EXPECT_EQ(ticks, 0);
  // A resume drops the timer while its wait is still out; the wait stands on the clock alone.
  finish();
  queue(0);
  ASSERT_FALSE(outbound.pause_timer());
  clock->advance(1ms);
  vq_test::drain(io);
  EXPECT_EQ(ticks, 1);
}

TEST_F(OutboundTest, ARefusedPauseChangesNothing) {
  handle.answer = SendCode::over_budget;
  hold(64001);
  queue(0);
  EXPECT_FALSE(outbound.paused());
  EXPECT_FALSE(outbound.pause_timer());
  handle.answer = SendCode::queued;
  clock->advance(100ms);
  queue(0);
  EXPECT_THAT(handle.sent, testing::ElementsAre(kPause));
  EXPECT_TRUE(outbound.paused());
  ASSERT_TRUE(outbound.pause_timer());
  EXPECT_EQ(outbound.pause_timer()->next_tick(), clock->now() + 250ms);

  // A refused resume keeps the pause and its timer, which tries again.
  finish();
  handle.answer = SendCode::closed;
  clock->advance(250ms);
  outbound.on_pause_tick(link);
  EXPECT_TRUE(outbound.paused());
  ASSERT_TRUE(outbound.pause_timer());
  handle.answer = SendCode::queued;
  clock->advance(250ms);
  outbound.on_pause_tick(link);
  EXPECT_THAT(handle.sent, testing::ElementsAre(kPause, kResume));
  EXPECT_FALSE(outbound.paused());
}

// 544000 pending bytes still take a frame; one more ends the session, the frame dropped uncounted.
TEST_F(OutboundTest, MoreThanTheHardCapEndsTheSessionAfterItsLine) {
  for (const auto& [held, want] :
       {std::pair{std::uint64_t{544000}, QueueAnswer::go_on}, {544001, QueueAnswer::hard_cap}}) {
    SCOPED_TRACE(held);
    vq_test::LogCapture logs;
    Rig rig(clock);
    rig.hold(held);
    Outbound<std::size_t>& row = rig.outbound;
    EXPECT_EQ(rig.queue(5), want);
    if (want == QueueAnswer::go_on) {
      EXPECT_EQ(row.pending_bytes(), held + 69);
      EXPECT_EQ(row.queue().size(), 1u);
      EXPECT_THAT(logs.lines(kLogTarget), testing::IsEmpty());
      continue;
    }
    EXPECT_EQ(row.pending_bytes(), held);
    EXPECT_TRUE(row.queue().empty());
    EXPECT_THAT(logs.lines(kLogTarget),
                testing::ElementsAre("WARN desktop_core::bridge::relay::session: relay backpressure hard-cap close "
                                     "correlation_id=6f1c2a7e-33b4-4c2f-9a51-0d5e8f2b7c11 direction=in "
                                     "code=network_deepgram pending_bytes=544001"));
  }
}

// One write at a time, oldest first; a frame counts until its write has ended, and an empty one counts 64.
TEST_F(OutboundTest, FramesLeaveOneByOneAndCountUntilWritten) {
  for (std::uint8_t tag = 1; tag <= 20; ++tag) queue(tag == 1 ? 0 : 10, tag);
  EXPECT_EQ(socket.written.size(), 1u);
  EXPECT_EQ(outbound.pending_bytes(), 64u + 19 * 74) << "the frame in flight still counts";
  EXPECT_EQ(outbound.queue().size(), 19u);
  EXPECT_GT(outbound.queue().capacity(), 16u);
  outbound.start_next_write();
  EXPECT_EQ(socket.written.size(), 1u) << "a write in flight: nothing more";

  finish();
  EXPECT_EQ(outbound.pending_bytes(), 19u * 74);
  for (int i = 0; i < 18; ++i) finish();
  ASSERT_EQ(socket.written.size(), 20u);
  for (std::uint8_t tag = 1; tag <= 20; ++tag) EXPECT_EQ(socket.written[tag - 1], Frame(tag == 1 ? 0 : 10, tag));
  EXPECT_TRUE(outbound.queue().empty());
  EXPECT_EQ(outbound.queue().capacity(), 16u) << "storage back to 16 frames once empty";
  finish();
  EXPECT_EQ(outbound.pending_bytes(), 0u);
  EXPECT_FALSE(outbound.in_flight());

  // After a failed write nothing more is written.
  queue(1, 21);
  queue(1, 22);
  finish(false);
  EXPECT_EQ(socket.written.size(), 21u);
  EXPECT_EQ(outbound.pending_bytes(), 65u);
  EXPECT_TRUE(outbound.writer()) << "the writing half is back for the close";
}

TEST_F(OutboundTest, DiscardKeepsTheWriteInFlightForTheClose) {
  hold(64001);
  queue(10);
  queue(10);
  outbound.discard();
  EXPECT_TRUE(outbound.queue().empty());
  EXPECT_FALSE(outbound.pause_timer());
  ASSERT_TRUE(outbound.in_flight());
  EXPECT_EQ(outbound.in_flight()->first, 1u);
  finish();
  EXPECT_EQ(socket.written.size(), 1u) << "discarded frames are never written";
  EXPECT_TRUE(outbound.writer());
}

// Through the transport's own handle: a pause is queued only while the relay channel is open.
TEST(OutboundLink, TheWriterHandleCarriesTheBackpressureFrames) {
  auto clock = std::make_shared<rt::VirtualClock>();
  ipc::writer::WriterHandle writer(
      std::make_shared<ipc::writer::Outbound>(std::make_shared<ipc::lifecycle::DeathCell>()));
  const SessionLink link{"c", ipc::wire::Direction::out, kChannel, send_data_of(writer)};
  PauseState state;
  state.clock = clock;
  EXPECT_FALSE(send_backpressure(link, state, Backpressure::pause)) << "no such channel yet";
  EXPECT_FALSE(state.paused);
  writer.open_channel(kChannel);
  EXPECT_FALSE(send_backpressure(link, state, Backpressure::none));
  EXPECT_TRUE(send_backpressure(link, state, Backpressure::pause));
  EXPECT_TRUE(state.paused);
  EXPECT_TRUE(state.timer);
  EXPECT_TRUE(send_backpressure(link, state, Backpressure::resume));
  EXPECT_FALSE(state.paused);
  EXPECT_FALSE(state.timer);
}

}  // namespace
}  // namespace desktop_core::bridge::relay::session
