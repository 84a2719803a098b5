/*
 * Drives the IPC writer task against in-memory sinks and checks what reaches them, in which order,
 * and how the link ends. Frames enter through a WriterHandle, wait in the shared Outbound, and are
 * written out by the one spawned writer_task. The Outbound, the task and the test share a
 * DeathCell, where the reason for a broken link is read back. Nothing moves until the test calls
 * run() or advance(), so whatever is queued between two such calls is seen by the writer as one
 * batch. Tests that need a backlog hold the pipe at an allowance of 0 first.
 */
#include "core/ipc/writer.hpp"

#include <gtest/gtest.h>

#include "core/ipc/frame.hpp"
#include "link_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_pipe.hpp"

namespace {

namespace ipc = desktop_core::ipc;
using ipc::frame::encode_frame;
using ipc::lifecycle::DeathCell;
using ipc::lifecycle::DeathReason;
using ipc::writer::Outbound;
using ipc::writer::SendCode;
using ipc::writer::WriterHandle;
using namespace std::chrono_literals;

// The second argument of encode_frame is the frame kind: 1 here, 2 for a data frame. A frame is 9
// header bytes plus the tag, so msg(0, "half") has 13 bytes.
std::string msg(std::uint32_t channel, const std::string& tag) { return encode_frame(channel, 1, tag).value(); }
std::string data(std::uint32_t channel, const std::string& tag) { return encode_frame(channel, 2, tag).value(); }

class WriterTest : public ipc_test::LinkFixture {
 protected:
  // Spawns the writer and runs it once, so it has already dealt with anything queued earlier and
  // is waiting when start() returns. Pipe settings that must hold from the beginning, such as a
  // hanging shutdown, go before this call.
  void start() {
    task_ = spawn(ipc::writer::writer_task(outbound_, pipe_->sink(), death_->subscribe(), clock_));
    run();
  }

  // Declaration order matters here: outbound_ is built from death_ and handle_ from outbound_, and
  // members are initialized from top to bottom.
  std::shared_ptr<DeathCell> death_ = std::make_shared<DeathCell>();
  std::shared_ptr<Outbound> outbound_ = std::make_shared<Outbound>(death_);
  // Optional so that a test can drop the handle, which retires the link when it is the last one,
  // or replace it together with outbound_.
  std::optional<WriterHandle> handle_{WriterHandle(outbound_)};
  std::shared_ptr<vq_test::MemoryPipe> pipe_ = vq_test::MemoryPipe::make();
  desktop_core::rt::JoinHandle<void> task_;
  vq_test::LogCapture logs_;
};

TEST_F(WriterTest, WritesInInterleavingOrderWithOneWritePerFrame) {
  handle_->open_channel(1);
  ASSERT_EQ(handle_->send_control_for_channel(msg(0, "grant"), 1), SendCode::queued);
  ASSERT_EQ(handle_->send_data(1, data(1, "warm")), SendCode::queued);
  start();
  ASSERT_EQ(ipc_test::frames_of(pipe_->take()), (std::vector<std::string>{"grant", "warm"}));

  // Queued while the writer is busy with the first frame, which the worker does not take yet.
  pipe_->set_allowance(0);
  ASSERT_EQ(handle_->send_control(msg(0, "c0")), SendCode::queued);
  run();
  for (int i = 1; i < 20; ++i) ASSERT_EQ(handle_->send_control(msg(0, "c" + std::to_string(i))), SendCode::queued);
  ASSERT_EQ(handle_->send_data(1, data(1, "D")), SendCode::queued);
  // Counted after the blocked attempt at c0, so the difference below covers only what follows the
  // release of the pipe.
  const std::size_t writes_before = pipe_->writes();
  pipe_->set_allowance(std::nullopt);
  run();
  std::vector<std::string> expected;
  // At most 8 control frames go out in a row while data waits: c0 to c7, then D, then the
  // remaining 12 with no data left to interleave.
  for (int i = 0; i < 8; ++i) expected.push_back("c" + std::to_string(i));
  expected.push_back("D");
  for (int i = 8; i < 20; ++i) expected.push_back("c" + std::to_string(i));
  // c0, taken while the rest was queued, is the first of the 8 in a row.
  EXPECT_EQ(ipc_test::frames_of(pipe_->take()), expected);
  // One write for each frame: 20 control frames and 1 data frame.
  EXPECT_EQ(pipe_->writes() - writes_before, 21u);
  EXPECT_FALSE(death_->dead());
}

// A sink that takes gathered writes, at most `per_call` bytes a call, as a pipe takes what it has room for.
class GatherSink final : public ipc::port::ByteSink {
 public:
  // Held by shared_ptr because the sink itself is moved into the writer task; the test reads the
  // results from here.
  struct State {
    std::string bytes;
    std::vector<std::size_t> buffers;  // per call
  };
  GatherSink(std::shared_ptr<State> state, std::size_t per_call) : state_(std::move(state)), per_call_(per_call) {}

  ipc::port::IoResult try_write_gather(std::span<const std::span<const char>> buffers) override {
    // Records how many buffers were offered, not how many were taken, so a short write still shows
    // the size of the whole batch.
    state_->buffers.push_back(buffers.size());
    std::size_t n = 0;
    for (auto buffer : buffers) {
      // n never exceeds per_call_, so the subtraction cannot wrap. Once the call is full, take is
      // 0 for the buffers that remain.
      const std::size_t take = std::min(buffer.size(), per_call_ - n);
      state_->bytes.append(buffer.data(), take);
      n += take;
    }
    return {n, {}};
  }
  // Fails on purpose: bytes sent this way would be missing from State, so the test passes only if
  // the writer uses the gathered path.
  boost::asio::awaitable<ipc::port::IoResult> write_some(std::span<const char>) override {
    co_return ipc::port::IoResult{0, std::make_error_code(std::errc::io_error)};
  }
  bool flush_is_noop() const override { return true; }
  boost::asio::awaitable<std::error_code> flush() override { co_return std::error_code{}; }
  boost::asio::awaitable<std::error_code> shutdown() override { co_return std::error_code{}; }

 private:
  std::shared_ptr<State> state_;
  std::size_t per_call_;
};

// Frames queued together go out in gathered writes, in the interleaving order, whatever part of them each write
// takes.
TEST_F(WriterTest, GatheredWritesKeepTheOrderAndEveryByte) {
  // The first size takes the whole batch in one call. The second cuts inside frames: the 14-byte
  // grant needs two calls, and the second of them also carries the first 6 bytes of c0.
  for (std::size_t per_call : {std::size_t{1} << 20, std::size_t{10}}) {
    SCOPED_TRACE(per_call);
    // Each round needs a new cell, queue and handle, because the handle feeds the Outbound it was
    // built from.
    death_ = std::make_shared<DeathCell>();
    outbound_ = std::make_shared<Outbound>(death_);
    handle_.emplace(outbound_);
    handle_->open_channel(1);
    ASSERT_EQ(handle_->send_control_for_channel(msg(0, "grant"), 1), SendCode::queued);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(handle_->send_control(msg(0, "c" + std::to_string(i))), SendCode::queued);
    ASSERT_EQ(handle_->send_data(1, data(1, "D")), SendCode::queued);
    auto state = std::make_shared<GatherSink::State>();
    task_ = spawn(ipc::writer::writer_task(outbound_, std::make_unique<GatherSink>(state, per_call),
                                           death_->subscribe(), clock_));
    run();
    // The grant and 7 more control frames, the data frame, the other 13.
    std::vector<std::string> expected{"grant"};
    for (int i = 0; i < 7; ++i) expected.push_back("c" + std::to_string(i));
    expected.push_back("D");
    for (int i = 7; i < 20; ++i) expected.push_back("c" + std::to_string(i));
    EXPECT_EQ(ipc_test::frames_of(state->bytes), expected);
    ASSERT_FALSE(state->buffers.empty());
    EXPECT_EQ(state->buffers.front(), expected.size());  // all in the first write
    if (per_call == 10) {
      // The batch has 254 bytes: 14 for the grant, 110 for c0 to c9, 120 for c10 to c19 and 10 for
      // D. At 10 bytes a call that takes at least 26 calls.
      EXPECT_GT(state->buffers.size(), 20u);
    }
    EXPECT_FALSE(death_->dead());
  }
}

TEST_F(WriterTest, NoProgressForTenSecondsIsAStall) {
  start();
  pipe_->set_allowance(0);
  ASSERT_EQ(handle_->send_control(msg(0, "stuck")), SendCode::queued);
  run();
  advance(9s);
  EXPECT_FALSE(death_->dead());
  // The limit is reached at exactly 9 + 1 = 10 seconds without a byte taken. The death also ends
  // the task and closes the table, so later sends answer closed.
  advance(1s);
  EXPECT_EQ(death_->get(), DeathReason::stall);
  EXPECT_TRUE(task_.finished());
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::lifecycle: IPC transport died cause=stall"), 1u);
  EXPECT_EQ(handle_->send_control(msg(0, "late")), SendCode::closed);
  EXPECT_TRUE(outbound_->table.closed());
}

TEST_F(WriterTest, OneByteEveryNineSecondsNeverStalls) {
  start();
  pipe_->set_allowance(0);
  const std::string frame = msg(0, "slow but steady");
  ASSERT_EQ(handle_->send_control(frame), SendCode::queued);
  run();
  // The frame has 9 + 15 = 24 bytes, so it takes 216 seconds in all. It survives because each byte
  // taken restarts the ten seconds; the limit is on silence, not on the duration of a frame.
  for (std::size_t i = 0; i < frame.size(); ++i) {
    advance(9s);
    ASSERT_FALSE(death_->dead()) << "after byte " << i;
    pipe_->grant(1);
    run();
  }
  // With nothing left to write the stall limit does not apply, so an idle link may stay quiet for
  // longer than ten seconds.
  advance(30s);
  EXPECT_FALSE(death_->dead());
  EXPECT_EQ(pipe_->take(), frame);
  EXPECT_FALSE(task_.finished());
}

TEST_F(WriterTest, FailedWriteEndsTheLinkUnlessRetired) {
  start();
  pipe_->fail_writes(std::make_error_code(std::errc::broken_pipe));
  ASSERT_EQ(handle_->send_control(msg(0, "x")), SendCode::queued);
  run();
  EXPECT_EQ(death_->get(), DeathReason::write_error);
  EXPECT_TRUE(task_.finished());
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::lifecycle: IPC transport died cause=write_error"), 1u);
}

TEST_F(WriterTest, LastHandleRetiresAndTheSinkIsShutDown) {
  start();
  ASSERT_EQ(handle_->send_control(msg(0, "bye")), SendCode::queued);
  run();
  EXPECT_EQ(ipc_test::frames_of(pipe_->take()), std::vector<std::string>{"bye"});
  // The link retires with its last handle, so resetting handle_ changes nothing while the copy
  // lives.
  WriterHandle copy = *handle_;
  handle_.reset();
  run();
  EXPECT_FALSE(outbound_->retired);
  // Queued without a run() before the last handle goes, so the writer finds the retirement before
  // it has written this frame.
  EXPECT_EQ(copy.send_control(msg(0, "still open")), SendCode::queued);
  { WriterHandle gone = std::move(copy); }
  run();
  EXPECT_TRUE(outbound_->retired);
  EXPECT_TRUE(pipe_->shut_down());
  EXPECT_TRUE(task_.finished());
  EXPECT_FALSE(death_->dead());
  // The frame queued before the retirement was dropped with the table.
  EXPECT_TRUE(pipe_->take().empty());
}

TEST_F(WriterTest, SinkThatNeverClosesIsLoggedAfterTenSeconds) {
  pipe_->set_shutdown_hangs(true);
  start();
  // Retires directly, while handle_ is still alive. The sink then gets ten seconds to shut down,
  // after which the task logs and finishes anyway.
  outbound_->retire();
  run();
  const std::string line = "DEBUG desktop_core::ipc::writer: IPC writer sink did not close cleanly after close_write";
  advance(9s);
  EXPECT_FALSE(logs_.contains(line));
  advance(1s);
  EXPECT_TRUE(logs_.contains(line));
  EXPECT_TRUE(task_.finished());
}

TEST_F(WriterTest, DeathDuringAWriteDropsTheFrameAndClosesTheTable) {
  start();
  // Only 3 of the 13 bytes of "half" fit, so the writer is waiting in the middle of that frame
  // when the death arrives. Neither the rest of it nor "next" may follow.
  pipe_->set_allowance(3);
  ASSERT_EQ(handle_->send_control(msg(0, "half")), SendCode::queued);
  ASSERT_EQ(handle_->send_control(msg(0, "next")), SendCode::queued);
  run();
  outbound_->die(DeathReason::write_error);  // as the transport's die does
  run();
  EXPECT_TRUE(task_.finished());
  EXPECT_EQ(pipe_->take().size(), 3u);
  EXPECT_EQ(handle_->send_data(1, data(1, "x")), SendCode::closed);
}

TEST_F(WriterTest, AbortedWriterClosesTheTable) {
  for (bool mid_write : {false, true}) {
    SCOPED_TRACE(mid_write ? "cut in the middle of a write" : "cut while idle");
    death_ = std::make_shared<DeathCell>();
    outbound_ = std::make_shared<Outbound>(death_);
    handle_.emplace(outbound_);
    pipe_ = vq_test::MemoryPipe::make();
    start();
    if (mid_write) {
      pipe_->set_allowance(2);
      ASSERT_EQ(handle_->send_control(msg(0, "x")), SendCode::queued);
      run();
    }
    // Cancelling the task must close the table too, otherwise senders would go on queueing frames
    // that no one writes. It records no DeathReason and logs no death.
    task_.abort();
    run();
    EXPECT_TRUE(task_.finished());
    EXPECT_TRUE(outbound_->table.closed());
    EXPECT_EQ(handle_->send_control(msg(0, "x")), SendCode::closed);
    EXPECT_FALSE(death_->dead()) << "a cut is no death";
  }
  EXPECT_TRUE(logs_.lines("desktop_core::ipc::lifecycle").empty());
}

TEST_F(WriterTest, ControlFrameOverTheBudgetIsRefusedAlone) {
  start();
  pipe_->set_allowance(0);  // a worker that reads slowly
  // 8388599 payload bytes and the 9 header bytes make 8388608.
  const std::string eight = msg(0, std::string(8388599, 'p'));  // 8 MiB: two fill the budget exactly
  // Once taken by the writer this frame no longer counts against the budget, which leaves room for
  // exactly two of the large ones.
  ASSERT_EQ(handle_->send_control(msg(0, "first")), SendCode::queued);  // being written
  run();
  ASSERT_EQ(handle_->send_control(eight), SendCode::queued);
  ASSERT_EQ(handle_->send_control(eight), SendCode::queued);
  // The third large reply would pass 16 MiB: only it is refused; the link and the queue live on.
  EXPECT_EQ(handle_->send_control(eight), SendCode::over_budget);
  EXPECT_FALSE(death_->dead());
  // With the budget full even an empty payload is refused, since its 9 header bytes count.
  EXPECT_EQ(handle_->send_control(msg(0, "")), SendCode::over_budget);
  pipe_->set_allowance(std::nullopt);
  run();
  EXPECT_EQ(pipe_->take().size(), msg(0, "first").size() + 2 * eight.size());
  // Writing the queued frames gave their bytes back to the budget.
  EXPECT_EQ(handle_->send_control(msg(0, "later")), SendCode::queued);
  EXPECT_TRUE(logs_.lines("desktop_core::ipc::lifecycle").empty());
}

TEST_F(WriterTest, StreamTerminalAnswers) {
  start();
  pipe_->set_allowance(0);
  ASSERT_EQ(handle_->send_control(msg(0, "hold")), SendCode::queued);  // keeps the writer busy
  run();
  ASSERT_EQ(handle_->send_stream_frame("r", msg(0, "r1")), SendCode::queued);
  ASSERT_EQ(handle_->send_stream_frame("r", msg(0, "r2")), SendCode::queued);
  // A bad terminal is refused and logged; the stream's frames stay queued.
  std::string bad = msg(0, "bad");
  // Byte 8 is the last header byte and holds the kind.
  bad[8] = 2;  // a data frame on channel 0
  EXPECT_EQ(handle_->send_stream_terminal("r", bad), SendCode::kind_not_allowed);
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::writer: IPC translate terminal frame refused"), 1u);
  ASSERT_EQ(handle_->send_stream_frame("q", msg(0, "q1")), SendCode::queued);
  // An accepted terminal replaces what its stream still has queued: q1 is dropped and only q-end
  // goes out, while the frames of "r" are untouched.
  ASSERT_EQ(handle_->send_stream_terminal("q", msg(0, "q-end")), SendCode::queued);
  pipe_->set_allowance(std::nullopt);
  run();
  EXPECT_EQ(ipc_test::frames_of(pipe_->take()), (std::vector<std::string>{"hold", "r1", "r2", "q-end"}));

  // A closed link answers closed (and nothing is logged for it).
  outbound_->die(DeathReason::stall);
  run();
  // The refusal above logged the same line, so the capture is emptied before checking that it does
  // not appear again.
  logs_.clear();
  EXPECT_EQ(handle_->send_stream_terminal("p", msg(0, "p-end")), SendCode::closed);
  EXPECT_FALSE(logs_.contains("WARN desktop_core::ipc::writer: IPC translate terminal frame refused"));
}

}  // namespace
