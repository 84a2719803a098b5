/*
 * Runs a Transport against an in-process FakeWorker and checks how the link sends, ends and
 * refuses. A test calls start, makes the worker play a script or write raw bytes, and runs the
 * event loop so that the reader and writer tasks can act. Two outcomes are tracked apart: the
 * death reason, set by a fault, and the close reason, set when reading ends or the link is closed
 * hard. Messages already read stay in the inbox, which can still be drained after the transport
 * itself is gone.
 */
#include "core/ipc/transport.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link_fixture.hpp"
#include "tests/support/fake_worker.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
using ipc::lifecycle::CloseReason;
using ipc::transport::Transport;
using ipc::writer::SendCode;
using vq_test::FakeWorker;
using namespace std::chrono_literals;

// Read from subscribe_death while the link has not died; the deaths in these tests have small
// codes such as 2, 11 and 12.
constexpr std::uint8_t kNone = 255;

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.push_back(k, v);
  return json::Value(std::move(o));
}

json::Value type_only(const char* type) { return object({{"type", type}}); }

// Owns one link at a time. Its members and the re-exported advance and run are public because the
// case lambdas reach them through a TransportTest reference, which protected access would refuse
// from a derived test class.
class TransportTest : public ipc_test::LinkFixture {
 public:
  using LinkFixture::advance;
  using LinkFixture::run;

  // A fresh worker and transport (the previous ones are dropped first).
  void start(vq_test::FakeWorkerOptions options = {}) {
    // The old link is dropped and the loop run while its worker still exists, so that leftover
    // tasks can finish before the ports they use are replaced.
    inbox_.reset();
    transport_.reset();
    run();
    worker_ = std::make_unique<FakeWorker>(options);
    auto started = Transport::start(ctx_.get_executor(), worker_->output_port(), worker_->input_port(), clock_);
    transport_ = std::move(started.transport);
    inbox_.emplace(std::move(started.inbox));
    run();
  }

  // The types of every control message the inbox hands out now, and whether it ended (answered none).
  std::vector<std::string> drain_inbox(bool* ended = nullptr) {
    std::vector<std::string> types;
    bool end = false;
    // The coroutine takes references as parameters, not captures: the lambda is a temporary that
    // is gone after this statement, while parameters live in the coroutine frame.
    auto task = spawn([](ipc::reader::InboxConsumer& inbox, std::vector<std::string>& out,
                         bool& end) -> asio::awaitable<void> {
      for (;;) {
        auto message = co_await inbox.recv_one();
        if (!message) {
          // None ends the loop, and closed tells whether the inbox is really over. On an inbox
          // that is open but empty recv_one stays suspended, so end keeps its false.
          end = inbox.inbox().closed();
          co_return;
        }
        const json::Value* type = message->find("type");
        out.push_back(type && type->if_string() ? *type->if_string() : "?");
      }
    }(*inbox_, types, end));
    run();
    // A task still waiting in recv_one holds references to types and end; aborting it and running
    // the loop once more lets it unwind before those locals go away.
    task.abort();
    run();
    if (ended) *ended = end;
    return types;
  }

  std::vector<std::string> deaths() const { return logs_.lines("desktop_core::ipc::lifecycle"); }

  vq_test::LogCapture logs_;
  std::unique_ptr<FakeWorker> worker_;
  std::shared_ptr<Transport> transport_;
  std::optional<ipc::reader::InboxConsumer> inbox_;
};

// How a link ends from the worker's side: death reason, close reason, and one warning for a death only.
TEST_F(TransportTest, DeathAndCloseReasonsByHowTheLinkEnded) {
  struct Case {
    const char* name;
    std::function<void(TransportTest&)> act;
    std::uint8_t death;
    CloseReason close;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"output ends 3 bytes into a header",
       [](TransportTest& t) {
         // Three of the nine header bytes. The length is given because a string built from the
         // bare literal would stop at its first NUL and be empty.
         t.worker_->write_raw(std::string("\x00\x00\x00", 3));
         t.worker_->close_output();
       },
       11, CloseReason::truncated_frame,
       {"WARN desktop_core::ipc::lifecycle: IPC transport died cause=truncated_frame"}},
      {"output ends at a frame boundary",
       [](TransportTest& t) {
         t.worker_->play("normal");
         t.worker_->close_output();
       },
       kNone, CloseReason::end_of_stream, {}},
      {"a bad kind byte after the hello",
       [](TransportTest& t) { t.worker_->play("frame-kind-4"); },
       2, CloseReason::unknown_kind,
       {"WARN desktop_core::ipc::lifecycle: IPC transport died cause=unknown_kind"}},
      {"the worker stops reading stdin, then ends its output cleanly",
       [](TransportTest& t) {
         t.worker_->play("no-read");
         ASSERT_EQ(t.transport_->send_json(type_only("ping")), SendCode::queued);
         t.run();
         t.advance(10s);
         ASSERT_EQ(t.transport_->death_reason(), ipc::lifecycle::DeathReason::stall);
         EXPECT_EQ(t.transport_->send_json(type_only("ping")), SendCode::closed);
         // Reading goes on after the stall.
         t.worker_->send_message(R"({"type":"late"})");
         t.worker_->close_output();
       },
       12, CloseReason::end_of_stream, {"WARN desktop_core::ipc::lifecycle: IPC transport died cause=stall"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    logs_.clear();
    c.act(*this);
    run();
    EXPECT_EQ(transport_->subscribe_death().get(), c.death);
    EXPECT_EQ(transport_->close_reason(), c.close);
    EXPECT_EQ(deaths(), c.warnings);
    bool ended = false;
    drain_inbox(&ended);
    EXPECT_TRUE(ended) << "the inbox ends with the reader";
  }
}

TEST_F(TransportTest, MessagesReadAfterAWriterDeathStillReachTheInbox) {
  start();
  worker_->play("no-read");
  ASSERT_EQ(transport_->send_json(type_only("ping")), SendCode::queued);
  run();
  advance(10s);
  // Sent only after the stall has been declared, so finding it in the inbox shows that the reader
  // outlives the writer's death.
  worker_->send_message(R"({"type":"late"})");
  worker_->close_output();
  run();
  EXPECT_EQ(drain_inbox(), (std::vector<std::string>{"worker-hello", "late"}));
}

TEST_F(TransportTest, HardCloseDuringALargeWriteAbandonsIt) {
  start();
  // The worker's input takes 4096 bytes and then blocks, which leaves the frame of about 8 MB
  // partly written.
  worker_->input().set_allowance(4096);
  const std::string big(8'000'000, 'a');
  ASSERT_EQ(transport_->send_json(object({{"blob", big}, {"type", "tts-token-response"}})), SendCode::queued);
  run();
  ASSERT_EQ(worker_->received_bytes().size(), 4096u) << "the frame is being written";
  // The true flag is what lets a route survive close in CloseRetiresTheWriterButReadsToTheEnd;
  // here even such a route must go.
  transport_->dispatcher()->register_route("tts-usage", ipc::dispatch::Route::of([](json::Value) {}, true));

  transport_->hard_close();
  run();
  EXPECT_EQ(transport_->close_reason(), CloseReason::closed);
  EXPECT_EQ(transport_->subscribe_death().get(), kNone) << "a hard close is not a death";
  EXPECT_TRUE(transport_->subscribe_closed().get());
  EXPECT_FALSE(transport_->dispatcher()->has_route("tts-usage")) << "a hard close removes every route";
  EXPECT_EQ(transport_->send_json(type_only("shutdown")), SendCode::closed);
  // With the limit lifted, a write that was still pending would go on, so an unchanged count of
  // 4096 shows that it was dropped.
  worker_->input().set_allowance(std::nullopt);
  run();
  EXPECT_EQ(worker_->received_bytes().size(), 4096u) << "nothing more of the frame is written";
  EXPECT_TRUE(deaths().empty());
}

TEST_F(TransportTest, DroppingTheLastHolderHardClosesIt) {
  start();
  worker_->play("normal");
  run();
  auto close = transport_->subscribe_close();
  auto closed = transport_->subscribe_closed();
  std::weak_ptr<Transport> weak = transport_;
  transport_.reset();
  run();
  EXPECT_TRUE(weak.expired()) << "its own tasks do not keep it alive";
  EXPECT_EQ(close.get(), static_cast<std::uint8_t>(CloseReason::closed));
  EXPECT_TRUE(closed.get());
  bool ended = false;
  EXPECT_EQ(drain_inbox(&ended), (std::vector<std::string>{"worker-hello", "setup-progress", "desktop-presence"}));
  EXPECT_TRUE(ended);
  // The writer is gone, so the worker's standard input ends.
  worker_->input().take();
  EXPECT_EQ(deaths(), std::vector<std::string>{});
}

TEST_F(TransportTest, CloseRetiresTheWriterButReadsToTheEnd) {
  start();
  worker_->play("normal");
  run();
  bool kept_called = false;
  // Passing true keeps this route through close, while the token route below, registered without
  // it, is removed.
  transport_->dispatcher()->register_route("tts-usage", ipc::dispatch::Route::of([&](json::Value) {
    kept_called = true;
  }, true));
  transport_->dispatcher()->register_route("tts-token-request", ipc::dispatch::Route::of([](json::Value) {}));

  transport_->close();
  run();
  EXPECT_TRUE(transport_->closed());
  EXPECT_TRUE(transport_->subscribe_closed().get());
  EXPECT_TRUE(worker_->input_ended()) << "the worker's standard input is shut down";
  EXPECT_EQ(transport_->send_json(type_only("shutdown")), SendCode::closed);
  EXPECT_TRUE(transport_->dispatcher()->has_route("tts-usage"));
  EXPECT_FALSE(transport_->dispatcher()->has_route("tts-token-request"));

  EXPECT_EQ(transport_->close_reason(), CloseReason::none) << "the reader still runs";
  worker_->send_message(R"({"type":"tts-usage"})");
  worker_->close_output();
  run();
  EXPECT_EQ(transport_->close_reason(), CloseReason::end_of_stream);
  EXPECT_EQ(drain_inbox(), (std::vector<std::string>{"worker-hello", "setup-progress", "desktop-presence", "tts-usage"}));
  EXPECT_FALSE(kept_called) << "the transport never dispatches on its own";
}

TEST_F(TransportTest, SendJsonAnswers) {
  start();
  json::Value deep = json::Value(json::Array{});
  // One empty array wrapped 64 times gives 65 levels.
  for (int i = 0; i < 64; ++i) deep = json::Value(json::Array{deep});
  struct Case {
    const char* name;
    json::Value message;
    std::uint8_t code;
  };
  // 255 is the code of a queued message; the others are refusals. A string of 8,000,000 characters
  // is accepted in the hard-close test, while 9,000,000 here is too long.
  const Case cases[] = {
      {"a plain message", type_only("shutdown"), 255},
      {"a nested __proto__ key", object({{"a", object({{"__proto__", 1}})}, {"type", "x"}}), 9},
      {"65 nested arrays", object({{"deep", deep}, {"type", "x"}}), 10},
      {"a string of 9 MB", object({{"blob", std::string(9'000'000, 'a')}, {"type", "x"}}), 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(transport_->send_json(c.message)), c.code);
  }
  run();
  // Only the first case may reach the worker. Its length 0x18 is 24, the five bytes of channel and
  // kind plus 19 of JSON.
  ASSERT_EQ(worker_->received().size(), 1u);
  EXPECT_EQ(worker_->received_bytes(), std::string("\x00\x00\x00\x18\x00\x00\x00\x00\x01", 9) + R"({"type":"shutdown"})");
}

TEST_F(TransportTest, RelayChannelsAreNumberedFromOneAndRefusedOnceClosed) {
  start({.echo = true});
  worker_->play("normal");
  std::vector<std::uint32_t> numbers;
  std::vector<ipc::transport::RelayChannel> open;
  for (int i = 0; i < 3; ++i) {
    auto relay = transport_->open_relay_channel();
    ASSERT_TRUE(relay.has_value());
    numbers.push_back(relay->channel);
    open.push_back(std::move(*relay));
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));

  // The channel works both ways once announced.
  auto& second = open[1];
  // The grant travels on control channel 0 but names channel 2, and is queued before the first
  // data frame so that the worker hears of the channel first.
  ASSERT_EQ(second.writer.send_control_for_channel(
                ipc::frame::encode_message(0, object({{"channel", 2}, {"type", "relay-open-grant"}})).value(), 2),
            SendCode::queued);
  ASSERT_EQ(second.writer.send_data(2, ipc::frame::encode_frame(2, 2, "pcm").value()), SendCode::queued);
  run();
  // The first run delivers both frames to the worker, pump lets it answer, and the second run
  // brings the echo into the channel's inbox.
  worker_->pump();
  run();
  auto popped = second.inbox->pop();
  ASSERT_EQ(popped.kind, ipc::reader::ChannelInbox::PopKind::item);
  EXPECT_EQ(popped.item->data, "pcm");

  // A dropped handle gives its channel up: what the worker still sends there is counted and dropped.
  open.erase(open.begin());
  worker_->send_frame(1, 2, "late");
  run();
  EXPECT_EQ(transport_->unknown_channels(), 1u);

  transport_->close();
  EXPECT_EQ(transport_->open_relay_channel().error(), SendCode::closed);
}

TEST_F(TransportTest, RelayChannelsAreRefusedOnceTheLinkDied) {
  start();
  worker_->play("frame-kind-0");
  run();
  ASSERT_TRUE(transport_->death_reason().has_value());
  EXPECT_EQ(transport_->open_relay_channel().error(), SendCode::closed);
}

}  // namespace
