// The transport and the handshake over real pipes to the stand-in worker program.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/ipc/handshake.hpp"
#include "core/ipc/host_message.hpp"
#include "core/ipc/pipe.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/worker_pipe.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace handshake = desktop_core::worker::handshake;
using namespace std::chrono_literals;

// Runs `io` until `done` holds, for at most `limit` of real time.
bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
               std::chrono::seconds limit = vq_test::kPatience) {
  // The condition is tested before the deadline on each pass, so one met by the last handler still
  // counts after the limit has gone by.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that ran out of work stays stopped and would return from run_one_for at once;
    // restart lets it wait again. The 10ms slice brings the loop back to the condition even when
    // no handler runs, which polling for the process exit needs.
    io.restart();
    io.run_one_for(10ms);
  }
  return true;
}

TEST(StandInLinkTest, HostHelloAndShutdownAsTheWorkerRecordedThem) {
  vq_test::TempDir dir;
  const auto record = dir / "record.txt";
  vq_test::WorkerPipe worker(vq_test::stand_in_spawn({"--record", record.string()}));
  boost::asio::io_context io;
  auto started = ipc::transport::Transport::start(
      io.get_executor(), ipc::pipe::make_pipe_source(io.get_executor(), worker.release_stdout()),
      ipc::pipe::make_pipe_sink(io.get_executor(), worker.release_stdin()));
  auto& transport = *started.transport;

  auto greeting = desktop_core::rt::spawn(io.get_executor(),
                                          handshake::handshake(transport, started.inbox, handshake::Mode::run, 10s),
                                          {"stand_in_link_test", "handshake panicked"});
  ASSERT_TRUE(run_until(io, [&] { return greeting.finished(); }));
  auto hello = greeting.take();
  // Three layers are checked before the hello is dereferenced: what take gave, the handshake's own
  // result and the optional inside it.
  ASSERT_TRUE(hello && hello->has_value() && hello->value().has_value());
  EXPECT_EQ(hello->value()->runtime, "standin/1.0.0");
  EXPECT_EQ(hello->value()->protocol, 1u);

  ASSERT_EQ(transport.send_json(desktop_core::worker::supervisor::HostMessage::shutdown().to_json()),
            ipc::writer::SendCode::queued);
  std::optional<int> code;
  // Process exit and end of output can be noticed in either order, so both are awaited. The first
  // exit code seen is kept and the worker is not asked again.
  ASSERT_TRUE(run_until(io, [&] {
    if (!code) code = worker.wait_exit(0ms);
    return code && transport.close_reason() != ipc::lifecycle::CloseReason::none;
  }));
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(transport.close_reason(), ipc::lifecycle::CloseReason::end_of_stream);
  EXPECT_FALSE(transport.death_reason().has_value());

  // Read only after the exit, when the worker can add nothing more to its record.
  const vq_test::WorkerRecord recorded = vq_test::read_worker_record(record);
  ASSERT_GE(recorded.frames.size(), 2u);
  const vq_test::WireFrame& first = recorded.frames[0];
  // Length 0x34 is 52: four bytes of channel, one of kind and 47 of JSON. The explicit 9 is needed
  // because the header holds NUL bytes.
  EXPECT_EQ(vq_test::encode_wire_frame(first.channel, first.kind, first.payload),
            std::string("\x00\x00\x00\x34\x00\x00\x00\x00\x01", 9) + R"({"mode":"run","protocol":1,"type":"host-hello"})");
  EXPECT_EQ(recorded.frames[1], (vq_test::WireFrame{0, 1, R"({"type":"shutdown"})"}));
  EXPECT_TRUE(recorded.bad_frames.empty());
}

}  // namespace
