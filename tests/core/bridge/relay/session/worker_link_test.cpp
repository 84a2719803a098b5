// The relay session with the in-process fake worker at the far end of a real worker link (the transport's reader
// and writer over memory pipes), a fake dial and socket, on the virtual clock: the worker asks for the relay, takes
// the grant, waits for ready and plays numbered frames, one per pump; a socket that holds its writes shows the
// pause reaching the worker, and what the worker does with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/transport.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/core/bridge/relay/session/fakes.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "worker/relay_frames.hpp"

namespace {

namespace relay = desktop_core::bridge::relay;
namespace scope = desktop_core::bridge::scope;
namespace bridges = desktop_core::bridge::bridges;
namespace ipc = desktop_core::ipc;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
namespace paced = velquarin_worker::relay_frames;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "desktop_core::bridge::relay::session";
constexpr std::uint32_t kChannel = 1;  // the first relay channel of a link
constexpr std::uint32_t kFrames = 200;
constexpr std::size_t kFrameSize = 4000;
constexpr int kPumps = 400;  // more than the frames: a stop shows as a count that no longer grows

// Hands the control messages the reader queued to the dispatcher, as the supervisor's pass does.
asio::awaitable<void> dispatch_control(ipc::reader::InboxConsumer inbox,
                                       std::shared_ptr<ipc::dispatch::Dispatcher> to) {
  for (;;) {
    std::vector<desktop_core::json::Value> batch = co_await inbox.recv_batch();
    if (batch.empty()) co_return;
    for (auto& message : batch) (void)ipc::dispatch::dispatch_message(std::move(message), *to);
  }
}

struct Row {
  std::string name;
  bool hold_writes;   // the socket writes nothing until the first phase is over
  bool honour_pause;  // the worker's relay_honour_pause
  std::uint32_t sent_while_held;  // numbered frames the worker sent in the first phase
  std::string end;                // the close line's fields from end= on
  std::uint32_t reached;          // frames 0.. that reached the socket, in order and whole
  std::vector<std::string> told;  // the host's messages to the worker on the relay channel, repeats merged
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

struct RelayOverTheWorkerLink : testing::TestWithParam<Row> {
  static vq_test::FakeWorkerOptions options(bool honour_pause) {
    vq_test::FakeWorkerOptions o;
    o.relay_wait_ready = true;
    o.relay_frames = kFrames;
    o.relay_frame_size = kFrameSize;
    o.relay_honour_pause = honour_pause;
    o.relay_close_after = kFrames;
    return o;
  }

  RelayOverTheWorkerLink() {
    auto started =
        ipc::transport::Transport::start(io.get_executor(), worker.output_port(), worker.input_port(), clock);
    transport = started.transport;
    link = bridges::TransportLink::make(*transport, io.get_executor());
    bridge.attach(link, transport, bridge_scope);
    asio::co_spawn(io, dispatch_control(std::move(started.inbox), transport->dispatcher()), asio::detached);
  }
  ~RelayOverTheWorkerLink() override {
    transport->hard_close();
    vq_test::drain(io);
  }

  void pump(int times) {
    for (int i = 0; i < times; ++i) {
      worker.pump();
      vq_test::drain(io);
    }
  }
  // How many frames 0.. reached the socket in order, each whole; the first that does not ends the count.
  std::uint32_t in_order() const {
    std::uint32_t n = 0;
    while (n < socket->sent.size() && socket->sent[n] == paced::numbered(n, kFrameSize)) ++n;
    return n;
  }

  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  vq_test::FakeWorker worker{options(GetParam().honour_pause)};
  std::shared_ptr<ipc::transport::Transport> transport;
  std::shared_ptr<scope::BridgeScope> bridge_scope = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<bridges::TransportLink> link;
  std::shared_ptr<vq_relay_test::FakeDial> dial = std::make_shared<vq_relay_test::FakeDial>();
  std::shared_ptr<vq_relay_test::FakeSocket> socket = std::make_shared<vq_relay_test::FakeSocket>();
  relay::RelayBridge bridge{clock, vq_relay_test::fake_steps(std::make_shared<rt::Duration>(0ms), dial,
                                                             std::make_shared<int>(0))};
};

TEST_P(RelayOverTheWorkerLink, PlaysNumberedFramesThroughTheSessionAndItsPause) {
  const Row& row = GetParam();
  socket->hold_writes = row.hold_writes;
  worker.send_message(R"({"direction":"in","reqId":"r1","sessionNonce":"123e4567-e89b-12d3-a456-426614174000",)"
                      R"("type":"relay-open-request"})");
  vq_test::drain(io);
  pump(3);
  EXPECT_EQ(worker.relay_frames_sent(kChannel), 0u) << "granted, but no ready yet";

  dial->give(socket);
  vq_test::drain(io);
  pump(kPumps);
  EXPECT_EQ(worker.relay_frames_sent(kChannel), row.sent_while_held);

  socket->release_writes();
  vq_test::drain(io);
  clock->advance(250ms);  // the paused session's tick finds the queue drained and resumes the worker
  vq_test::drain(io);
  pump(kPumps);

  EXPECT_THAT(logs.lines(kTarget), testing::Contains(testing::AllOf(testing::HasSubstr(": relay ws close "),
                                                                    testing::EndsWith(" end=" + row.end))));
  EXPECT_EQ(in_order(), row.reached);
  EXPECT_EQ(socket->sent.size(), row.reached);
  std::vector<std::string> told;
  for (const vq_test::WireFrame& frame : worker.received()) {
    if (frame.channel == kChannel && frame.kind == 1 && (told.empty() || told.back() != frame.payload)) {
      told.push_back(frame.payload);
    }
  }
  EXPECT_EQ(told, row.told);
}

const std::string kReady = R"({"t":"ready"})";
const std::string kPause = R"({"pause":true,"t":"backpressure"})";
const std::string kResume = R"({"pause":false,"t":"backpressure"})";
const std::string kChildClose = "child_close terminal=none handshake=done ignored_child_frames=0";

INSTANTIATE_TEST_SUITE_P(
    Table, RelayOverTheWorkerLink,
    testing::Values(
        // Nothing held: every frame goes straight through, then the worker's close.
        Row{"flowing", false, false, kFrames, kChildClose, kFrames, {kReady}},
        // Frames 0..16: the 17th finds 16 x (4000 + 64) bytes held, over 64000, and the worker stops there until
        // the resume, then plays the rest.
        Row{"pause_honoured", true, true, 17, kChildClose, kFrames, {kReady, kPause, kResume}},
        // A worker that goes on regardless: frame 134 finds more than 544000 bytes held and the session ends with
        // the error frame; only the write in flight reaches the socket. The worker hears nothing it heeds and plays
        // on until the channel closes, after the held write.
        Row{"pause_ignored", true, false, kFrames, "hard_cap terminal=sent handshake=done ignored_child_frames=0", 1,
            {kReady, kPause, R"({"code":"network_deepgram","t":"error"})"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
