/*
 * Runs the host's side of the hello exchange over a Transport whose other end is a fake worker,
 * with a clock that moves only when a test advances it. A test calls start() to build the link and
 * greet() to spawn the handshake, lets the worker act, runs the context and then takes the
 * outcome. The handshake task refers to the transport and the inbox, so teardown must end it
 * before either goes. The last tests need no link: they check single hello messages, and the
 * numbers and texts of the errors.
 */
#include "core/ipc/handshake.hpp"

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

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
namespace handshake = desktop_core::worker::handshake;
using handshake::HandshakeError;
using handshake::Mode;
using handshake::WorkerHello;
using ipc::transport::Transport;
using vq_test::FakeWorker;
using namespace std::chrono_literals;

using Outcome = std::expected<WorkerHello, HandshakeError>;

// Selects the lines of the handshake module, so that whatever other modules log does not disturb
// the exact comparisons.
constexpr const char* kTarget = "desktop_core::worker::handshake";

class HandshakeTest : public ipc_test::LinkFixture {
 public:
  using LinkFixture::advance;
  using LinkFixture::run;

  void start(vq_test::FakeWorkerOptions options = {}) {
    // Lets a test call start() again in a loop: a handshake still waiting on the old link ends
    // before that link is replaced.
    stop();
    worker_ = std::make_unique<FakeWorker>(options);
    auto started = Transport::start(ctx_.get_executor(), worker_->output_port(), worker_->input_port(), clock_);
    transport_ = std::move(started.transport);
    inbox_.emplace(std::move(started.inbox));
  }

  // The handshake refers to the transport and the inbox: it goes first.
  void stop() {
    // The run after the abort lets the cancelled task unwind while the transport and the inbox
    // still exist; only then are they released.
    task_.abort();
    run();
    task_ = {};
    inbox_.reset();
    transport_.reset();
    run();
  }
  // Member destruction alone would not run the context between the steps, so the ordered shutdown
  // is done here.
  void TearDown() override { stop(); }

  // On return the handshake has gone as far as it can without an answer: it has tried to queue its
  // hello and now waits. The timeout counts on the test clock, so it passes only through
  // advance().
  void greet(Mode mode = Mode::run, desktop_core::rt::Duration timeout = 10s) {
    task_ = spawn(handshake::handshake(*transport_, *inbox_, mode, timeout));
    run();
  }

  // The outcome once the handshake ended; none while it waits.
  std::optional<Outcome> outcome() {
    // Three layers come back: nothing while the task still runs, then a result that is empty if
    // the task was aborted, and inside it the handshake's own value or error.
    auto taken = task_.take();
    if (!taken) return std::nullopt;
    EXPECT_TRUE(taken->has_value()) << "the handshake task did not end by itself";
    return taken->has_value() ? std::optional<Outcome>(std::move(**taken)) : std::nullopt;
  }

  vq_test::LogCapture logs_;
  std::unique_ptr<FakeWorker> worker_;
  std::shared_ptr<Transport> transport_;
  std::optional<ipc::reader::InboxConsumer> inbox_;
  // Declared after the transport and the inbox it refers to, so it is also destroyed before them.
  desktop_core::rt::JoinHandle<Outcome> task_;
};

TEST_F(HandshakeTest, SendsHostHelloFirstInEachMode) {
  // Each pass starts a new worker, so the bytes received hold one hello only.
  for (Mode mode : {Mode::run, Mode::probe}) {
    start();
    greet(mode);
    const std::string json = std::string(R"({"mode":")") + std::string(handshake::as_str(mode)) +
                             R"(","protocol":1,"type":"host-hello"})";
    // The length covers channel, kind and JSON: for "run" 4 + 1 + 47 = 52, which is 0x34. The word
    // "probe" is two letters longer, hence 0x36.
    const std::string length = mode == Mode::run ? std::string("\x00\x00\x00\x34", 4) : std::string("\x00\x00\x00\x36", 4);
    EXPECT_EQ(worker_->received_bytes(), length + std::string("\x00\x00\x00\x00\x01", 5) + json);
  }
}

// The outcome of each kind of first answer, with the lines this module writes.
TEST_F(HandshakeTest, OutcomeByTheWorkersFirstAnswer) {
  struct Case {
    const char* name;
    std::function<void(FakeWorker&)> act;
    std::optional<HandshakeError> error;  // none: accepted
    // The complete list expected from this module; an empty list means that the handshake itself
    // must stay silent.
    std::vector<std::string> lines;
  };
  // The module logs only an accepted hello and one of another protocol. The errors written as
  // casts are compared by number alone.
  const Case cases[] = {
      {"a valid hello",
       [](FakeWorker& w) { w.say_hello(1, "node/22.1.0", "3.0.2"); },
       std::nullopt,
       {"INFO desktop_core::worker::handshake: worker hello received runtime=node/22.1.0 version=3.0.2"}},
      {"another protocol",
       [](FakeWorker& w) { w.play("wrong-protocol"); },
       HandshakeError::other_protocol,
       {"WARN desktop_core::worker::handshake: worker hello of another protocol worker_protocol=2 core_protocol=1"}},
      {"another kind first", [](FakeWorker& w) { w.send_run_messages(); }, HandshakeError::not_a_hello, {}},
      {"the output ends before anything", [](FakeWorker& w) { w.play("exit-before-hello"); },
       HandshakeError::end_of_stream, {}},
      {"a bad frame first",
       [](FakeWorker& w) { w.play("frame-kind-4"); },
       static_cast<HandshakeError>(2), {}},
      {"a message that is not JSON first",
       [](FakeWorker& w) { w.play("json-huge-number"); },
       static_cast<HandshakeError>(8), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start({.fault_first = true});
    greet();
    // Cleared after the greeting, so that only lines caused by the worker's answer are compared.
    logs_.clear();
    c.act(*worker_);
    run();
    auto got = outcome();
    ASSERT_TRUE(got.has_value());
    if (c.error) {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error(), *c.error);
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->runtime, "node/22.1.0");
      EXPECT_EQ((*got)->version, "3.0.2");
      EXPECT_EQ((*got)->protocol, 1u);
    }
    EXPECT_EQ(logs_.lines(kTarget), c.lines);
  }
}

TEST_F(HandshakeTest, TimesOutExactlyAtTheDeadlineAndTakesNothing) {
  start();
  greet(Mode::run, 30s);
  // One nanosecond before the deadline the task must still be waiting; the next nanosecond
  // completes 30 seconds and ends it.
  advance(30s - 1ns);
  EXPECT_FALSE(task_.finished());
  advance(1ns);
  auto got = outcome();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), HandshakeError::timed_out);
  EXPECT_EQ(handshake::display(got->error()), "worker did not answer the hello in time");

  // A hello that comes after the time-out is still in the inbox for the caller.
  worker_->say_hello();
  run();
  auto late = spawn(inbox_->recv_one());
  run();
  auto taken = late.take();
  // Checked layer by layer: the receive has finished, it was not aborted, and it brought a
  // message.
  ASSERT_TRUE(taken && taken->has_value() && taken->value().has_value());
  EXPECT_TRUE(handshake::check_worker_hello(*taken->value()).has_value());
}

TEST_F(HandshakeTest, AnEndedOutputWaitsForTheCloseReasonWithinTheDeadline) {
  start();
  greet();
  // The inbox closes with the reader, which stores its close reason first; a hard close stores closed.
  transport_->hard_close();
  run();
  // The clock has not moved, so this outcome comes from the close reason and not from the 10
  // second deadline.
  auto got = outcome();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), HandshakeError::closed);
  EXPECT_TRUE(handshake::is_closed(got->error()));
  EXPECT_EQ(handshake::display(got->error()), "worker output ended before the hello");
}

TEST_F(HandshakeTest, AHostHelloThatCannotBeQueuedIsLoggedAndTheWaitGoesOn) {
  start();
  // Closing before the greeting is what keeps the host-hello from being queued. The worker's
  // output is still open, so the handshake goes on waiting until that ends too.
  transport_->close();
  greet();
  EXPECT_EQ(logs_.lines(kTarget), std::vector<std::string>{"DEBUG desktop_core::worker::handshake: host-hello was not queued"});
  EXPECT_FALSE(task_.finished());
  worker_->close_output();
  run();
  auto got = outcome();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), HandshakeError::end_of_stream);
}

TEST_F(HandshakeTest, DroppingTheWaitTakesNothingOutOfTheInbox) {
  start();
  greet();
  // The hello arrives only after the abort, so a receive left behind by the cancelled wait would
  // swallow it. The new receive below must get it instead.
  task_.abort();
  run();
  EXPECT_TRUE(task_.finished());
  worker_->say_hello();
  run();
  auto next = spawn(inbox_->recv_one());
  run();
  auto taken = next.take();
  ASSERT_TRUE(taken && taken->has_value() && taken->value().has_value());
  EXPECT_EQ(*taken->value()->find("type")->if_string(), "worker-hello");
}

TEST(CheckWorkerHelloTest, MemberChecks) {
  struct Case {
    std::string message;
    std::optional<HandshakeError> error;
  };
  // The protocol goes in as raw JSON, so a case can pass 1.0 or a quoted "1"; the runtime and the
  // version are put in quotes here.
  auto hello = [](std::string protocol, std::string runtime, std::string version) {
    return R"({"protocol":)" + protocol + R"(,"runtime":")" + runtime + R"(","type":"worker-hello","version":")" +
           version + R"("})";
  };
  // A protocol of 1.0 equals 1. Zero, a string and 4294967296, which is one more than 32 bits can
  // hold, make the message no hello at all, whereas 2 is a valid number and gives other_protocol.
  // The runtime needs a lower-case name and one slash, and 33 letters are too many for the name.
  // The version may have 64 characters: "3.0.2-" takes six, so 58 more fit and 59 do not.
  const Case cases[] = {
      {hello("1", "node/22.1.0", "3.0.2"), std::nullopt},
      {hello("1.0", "node/22.1.0", "3.0.2-beta.1"), std::nullopt},
      {hello("1", "standin/1.0.0+build-7", "10.20.30"), std::nullopt},
      {hello("0", "node/22.1.0", "3.0.2"), HandshakeError::not_a_hello},
      {hello("\"1\"", "node/22.1.0", "3.0.2"), HandshakeError::not_a_hello},
      {hello("4294967296", "node/22.1.0", "3.0.2"), HandshakeError::not_a_hello},
      {hello("1", "Node/22", "3.0.2"), HandshakeError::not_a_hello},
      {hello("1", "node", "3.0.2"), HandshakeError::not_a_hello},
      {hello("1", "node/22/1", "3.0.2"), HandshakeError::not_a_hello},
      {hello("1", std::string(33, 'n') + "/1", "3.0.2"), HandshakeError::not_a_hello},
      {hello("1", "node/22.1.0", "3.0"), HandshakeError::not_a_hello},
      {hello("1", "node/22.1.0", "3.0.2-"), HandshakeError::not_a_hello},
      {hello("1", "node/22.1.0", "3.0.2-" + std::string(59, 'a')), HandshakeError::not_a_hello},  // 65 characters
      {hello("1", "node/22.1.0", "3.0.2-" + std::string(58, 'a')), std::nullopt},
      {hello("2", "node/22.1.0", "3.0.2"), HandshakeError::other_protocol},
      {R"({"protocol":1,"runtime":"node/22.1.0","type":"probe-result","version":"3.0.2"})",
       HandshakeError::not_a_hello},
      {R"([1])", HandshakeError::not_a_hello},
  };
  vq_test::LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto parsed = ipc::reader::parse_control(c.message);
    ASSERT_TRUE(parsed.has_value());
    auto got = handshake::check_worker_hello(parsed->value);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
  // The capture is not cleared between cases, so this counts the whole table, in which a single
  // case has protocol 2.
  EXPECT_EQ(logs.lines(kTarget).size(), 1u) << "only another protocol is logged";
}

TEST(HandshakeErrorTest, BytesAndDisplayTexts) {
  // The numbers are pinned because other code may see the error as a plain number. The handshake's
  // own errors are 18 to 20, while one made from a close reason, such as stall, is 12.
  EXPECT_EQ(static_cast<int>(HandshakeError::timed_out), 18);
  EXPECT_EQ(static_cast<int>(HandshakeError::not_a_hello), 19);
  EXPECT_EQ(static_cast<int>(HandshakeError::other_protocol), 20);
  EXPECT_EQ(handshake::closed_by(ipc::lifecycle::CloseReason::end_of_stream), HandshakeError::end_of_stream);
  EXPECT_EQ(static_cast<int>(handshake::closed_by(ipc::lifecycle::CloseReason::stall)), 12);
  EXPECT_EQ(handshake::display(HandshakeError::not_a_hello), "worker sent something other than a valid hello");
  EXPECT_EQ(handshake::display(HandshakeError::other_protocol), "worker speaks another protocol version");
  // A time-out is not a closed link: the worker may still answer, as the late hello above does.
  EXPECT_FALSE(handshake::is_closed(HandshakeError::timed_out));
}

}  // namespace
