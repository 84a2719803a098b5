// The relay session through the relay bridge's intake on a transport over memory pipes, with a fake open, dial
// and socket on the virtual clock: the dial under the open deadline, the frames both ways, and every end with its
// lines, terminal frame and close handshake.

#include "core/bridge/relay/session/run.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/shutdown/ports.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/core/bridge/relay/session/fakes.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace relay = desktop_core::bridge::relay;
namespace session = desktop_core::bridge::relay::session;
namespace ws = desktop_core::bridge::relay::ws;
namespace scope = desktop_core::bridge::scope;
namespace bridges = desktop_core::bridge::bridges;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using vq_relay_test::FakeDial;
using vq_relay_test::FakeSocket;

// The nonce mixes cases on purpose of the check: line() expects it back in correlation_id exactly
// as start() sent it, so a session that changed its case would fail.
constexpr std::string_view kNonce = "123e4567-E89B-12d3-a456-426614174000";
constexpr std::string_view kTarget = "desktop_core::bridge::relay::session";

// Builds one wire frame by hand: a four-byte length, a four-byte channel, one kind byte, then the
// payload. The payload "one" gives a length of 8 and 12 bytes in all.
std::string frame_bytes(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string bytes;
  // High byte first, so 0x00000108 goes out as 00 00 01 08.
  const auto u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  // The length covers the channel and the kind byte (4 + 1) as well as the payload, but not its
  // own four bytes.
  u32(static_cast<std::uint32_t>(payload.size() + 5));
  u32(channel);
  bytes.push_back(static_cast<char>(kind));
  bytes += payload;
  return bytes;
}

ws::RelayMessage text(std::string bytes) { return {ws::RelayMessage::Text{std::move(bytes)}}; }
ws::RelayMessage close_with(std::uint16_t code, std::string reason) {
  return {ws::RelayMessage::Close{ws::CloseFrame{code, std::move(reason)}}};
}
ws::RelayMessage failed(ws::SocketFailure failure) { return {ws::RelayMessage::Failed{failure}}; }

// The bridge under test with fakes around it. Members are destroyed in reverse order, so the
// bridge goes first and io, whose executor the link and the scope were built on, goes last. Keep a
// member above whatever is built from it.
struct RelaySession : testing::Test {
  RelaySession() { bridge.attach(link, wire.transport, bridge_scope); }

  // Delivers the open request and drains. With the default zero delay the open finishes here, so
  // on return the dial is already waiting for its answer and child frames count as early.
  void start() {
    wire.deliver(std::string(R"({"type":"relay-open-request","reqId":"r1","sessionNonce":")") + std::string(kNonce) +
                 R"(","direction":"in"})");
    vq_test::drain(io);
  }
  // Moves the virtual clock first and drains second, so whatever falls due at the new time has run
  // before the test looks.
  void advance(rt::Duration d) {
    clock->advance(d);
    vq_test::drain(io);
  }
  // Answers the pending dial with the fixture's own socket. The test keeps its pointer, so it can
  // still push messages and read what was sent after the session has it.
  void open_socket() {
    dial->give(socket);
    vq_test::drain(io);
  }
  // Plays the child on channel 1, the one the open grants here. Kind 1 carries a message and kind
  // 2 carries data, the same numbers to_child() reads back.
  void child(std::uint8_t kind, std::string_view payload) {
    wire.out->write(frame_bytes(1, kind, payload));
    vq_test::drain(io);
  }
  // What the host sent on the relay channel since the last call: message texts, data as "data:" and its bytes.
  std::vector<std::string> to_child() {
    // Draining first lets frames still on their way reach the pipe; take() then empties it, so a
    // second call shows only newer frames.
    vq_test::drain(io);
    std::vector<std::string> seen;
    for (auto& frame : vq_bridge_test::split_frames(wire.in->take())) {
      // Leaves out what is not on the relay channel, such as the grant that the fake open queues
      // on the control channel.
      if (frame.channel != 1) continue;
      if (frame.kind == 1) seen.push_back(frame.payload);
      if (frame.kind == 2) seen.push_back("data:" + frame.payload);
      if (frame.kind == 3) seen.push_back("closed");
    }
    return seen;
  }
  // Unlike to_child() this consumes nothing: each call gives the lines logged under the session's
  // target since the test began.
  std::vector<std::string> lines() const { return logs.lines(kTarget); }
  // The expected form of a session line: level, target, message, the two fields common to them,
  // then its own fields. Empty fields add no trailing space, which an exact match would notice.
  static std::string line(std::string_view level, std::string_view message, std::string_view fields) {
    return std::string(level) + " " + std::string(kTarget) + ": " + std::string(message) + " correlation_id=" +
           std::string(kNonce) + " direction=in" + (fields.empty() ? "" : " " + std::string(fields));
  }
  static std::string close_line(std::string_view fields) { return line("INFO", "relay ws close", fields); }
  // Sessions and channels still counted against the bridge's limits. Zero means both slots were
  // given back, since neither count can hide the other in the sum.
  std::uint64_t live() const { return bridge.limits().sessions->in_use() + bridge.limits().channels->in_use(); }

  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<scope::BridgeScope> bridge_scope = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<bridges::TransportLink> link = bridges::TransportLink::make(*wire.transport, io.get_executor());
  // Shared with the open step, which reads it when a request comes in, so a test may change it
  // after the bridge is built but must do so before start().
  std::shared_ptr<rt::Duration> open_delay = std::make_shared<rt::Duration>(0ms);
  std::shared_ptr<FakeDial> dial = std::make_shared<FakeDial>();
  std::shared_ptr<int> rejected = std::make_shared<int>(0);
  // Made before any dial is answered, so a test can set its hold flags, a write failure or early
  // messages before the session gets it.
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>();
  relay::RelayBridge bridge{clock, vq_relay_test::fake_steps(open_delay, dial, rejected)};
};

// A build whose client builder made no dialer gets no dial, never one that would call through nothing.
TEST(RelaySessionDial, NoDialerGivesNoDial) { EXPECT_FALSE(session::dial_with(nullptr)); }

// The ten frames arrive while the dial is pending. They give a single warning, and the open line
// carries the totals: 10 frames of 5 bytes are 50 bytes, and the clock moved 40 ms before the dial
// was answered.
TEST_F(RelaySession, DropsDataBeforeTheOpenWithOneWarningAndCountsItInTheOpenLine) {
  start();
  for (int i = 0; i < 10; ++i) child(2, "12345");
  advance(40ms);
  open_socket();
  EXPECT_THAT(to_child(), ElementsAre(R"({"t":"ready"})"));
  EXPECT_THAT(lines(), ElementsAre(line("WARN", "relay frame before open dropped", "code=protocol"),
                                   line("INFO", "relay ws open",
                                        "open_ms=40 frames_before_open=10 bytes_before_open=50")));
  // Early frames are dropped for good, not kept and sent once the socket is open.
  EXPECT_THAT(socket->sent, IsEmpty());
}

// Plain text and binary both reach the child as data, while a text with the __vq_relay mark
// arrives as a message wrapped under "control". The exact lists also prove the order in each
// direction.
TEST_F(RelaySession, ForwardsFramesBothWaysInOrder) {
  start();
  open_socket();
  child(2, "one");
  child(2, "two");
  socket->push(text("hello"));
  socket->push(text(R"({"__vq_relay":true,"k":1})"));
  socket->push({ws::RelayMessage::Binary{{'b', 'i', 'n'}}});
  vq_test::drain(io);
  EXPECT_THAT(socket->sent, ElementsAre("one", "two"));
  EXPECT_THAT(to_child(), ElementsAre(R"({"t":"ready"})", "data:hello",
                                      R"({"control":{"__vq_relay":true,"k":1},"t":"control"})", "data:bin"));
}

struct ChildCloseCase {
  std::string name;
  bool after_open;
};
// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const ChildCloseCase& c, std::ostream* os) { *os << c.name; }
class ChildClose : public RelaySession, public testing::WithParamInterface<ChildCloseCase> {};

// A child's close ends the session before or after the open, with no terminal frame back. The
// handshake is "done" only where there was a socket to close.
TEST_P(ChildClose, EndsWithoutTerminalAndCountsTheOtherMessages) {
  start();
  if (GetParam().after_open) open_socket();
  // None of these is a close: the first has the wrong case, the second a number for "t", the third
  // is an array and not an object. Each is counted and the session goes on.
  for (std::string_view ignored : {R"({"t":"Close"})", R"({"t":1})", R"(["close"])"}) child(1, ignored);
  // An extra key does not stop the message from counting as a close.
  child(1, R"({"t":"close","x":1})");
  const std::string handshake = GetParam().after_open ? "done" : "none";
  // Contains, because the case after the open also logs its open line before this one.
  EXPECT_THAT(lines(), testing::Contains(close_line("end=child_close terminal=none handshake=" + handshake +
                                                    " ignored_child_frames=3")));
  EXPECT_EQ(socket->closed, GetParam().after_open);
  EXPECT_EQ(to_child().back(), "closed");
  EXPECT_EQ(live(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Phases, ChildClose,
                         testing::Values(ChildCloseCase{"before_open", false}, ChildCloseCase{"after_open", true}),
                         [](const auto& info) { return info.param.name; });

// One way for the dial to fail, with the lines, terminal frame and rejection count it must lead
// to.
struct DialCase {
  std::string name;
  ws::DialError error;
  // Each entry is the message and its own fields, split by a '|'.
  std::vector<std::string> warnings;  // lines before the close line, after the fields correlation_id and direction
  std::string close;
  std::string terminal;  // "" for none
  int rejected = 0;
};
void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }
class DialFailure : public RelaySession, public testing::WithParamInterface<DialCase> {};

// The dial answers with an error, so no socket exists and no open line is allowed: the list of
// lines must match exactly.
TEST_P(DialFailure, EndsWithItsLineAndTerminalFrame) {
  const DialCase& c = GetParam();
  start();
  dial->give(std::unexpected(c.error));
  vq_test::drain(io);
  std::vector<std::string> expected;
  // Cuts at the '|': "relay ws error|code=network_deepgram" becomes the message "relay ws error"
  // and the field "code=network_deepgram".
  for (const std::string& warning : c.warnings) expected.push_back(line("WARN", warning.substr(0, warning.find('|')), warning.substr(warning.find('|') + 1)));
  expected.push_back(close_line(c.close));
  EXPECT_THAT(lines(), testing::ElementsAreArray(expected));
  std::vector<std::string> frames = to_child();
  if (c.terminal.empty()) {
    EXPECT_THAT(frames, ElementsAre("closed"));
  } else {
    EXPECT_THAT(frames, ElementsAre(c.terminal, "closed"));
  }
  // Statuses 401 and 403 call the rejected hook once; a 500 gives the same code to the child but
  // leaves the count at 0.
  EXPECT_EQ(*rejected, c.rejected);
  EXPECT_EQ(live(), 0u);
}
// A cancelled dial is the one row with neither warning nor terminal frame. The timed_out row fails
// at once, yet its line says timeout_ms=10000, because that field is the limit and not the time
// spent.
INSTANTIATE_TEST_SUITE_P(
    Table, DialFailure,
    testing::Values(
        DialCase{"status_403", {ws::DialKind::upgrade_status, 403},
                 {"relay ws unexpected-response|status=403 code=relay_unavailable"},
                 "end=upgrade_refused terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"relay_unavailable","t":"error"})", 1},
        DialCase{"status_401", {ws::DialKind::upgrade_status, 401},
                 {"relay ws unexpected-response|status=401 code=relay_unavailable"},
                 "end=upgrade_refused terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"relay_unavailable","t":"error"})", 1},
        DialCase{"status_500", {ws::DialKind::upgrade_status, 500},
                 {"relay ws unexpected-response|status=500 code=relay_unavailable"},
                 "end=upgrade_refused terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"relay_unavailable","t":"error"})", 0},
        DialCase{"unreachable", {ws::DialKind::network}, {"relay ws error|code=network_deepgram"},
                 "end=unreachable terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"network_deepgram","t":"error"})"},
        DialCase{"handshake", {ws::DialKind::handshake}, {"relay ws error|code=relay_unavailable"},
                 "end=upstream_error terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"relay_unavailable","t":"error"})"},
        DialCase{"timed_out", {ws::DialKind::timed_out}, {"relay open timeout|code=relay_unavailable timeout_ms=10000"},
                 "end=open_deadline terminal=sent handshake=none ignored_child_frames=0",
                 R"({"code":"relay_unavailable","t":"error"})"},
        DialCase{"cancelled", {ws::DialKind::cancelled}, {},
                 "end=generation_ended terminal=none handshake=none ignored_child_frames=0", ""}),
    [](const auto& info) { return info.param.name; });

// The ten seconds run from the intake, so an open of 3 s leaves 7 s for the dial.
TEST_F(RelaySession, TimesOutTenSecondsAfterTheIntakeTheOpenIncluded) {
  *open_delay = 3s;
  start();
  advance(3s);
  ASSERT_EQ(dial->calls, 1);
  // The clock now stands 3 s after the intake; taking those off and adding 10 s gives the one
  // deadline for open and dial together.
  EXPECT_EQ(dial->deadline, clock->now() - 3s + 10s);
  // 3 s + 6999 ms is 9.999 s, one millisecond short, so nothing may be logged yet. The fake dial
  // only records its deadline and never acts on it, so the end at 10 s comes from outside the
  // dial.
  advance(6999ms);
  EXPECT_THAT(lines(), IsEmpty());
  advance(1ms);
  EXPECT_THAT(lines(), ElementsAre(line("WARN", "relay open timeout", "code=relay_unavailable timeout_ms=10000"),
                                   close_line("end=open_deadline terminal=sent handshake=none ignored_child_frames=0")));
  EXPECT_THAT(to_child(), ElementsAre(R"({"code":"relay_unavailable","t":"error"})", "closed"));
}

struct UpstreamCase {
  std::string name;
  ws::RelayMessage message;
  std::string warning;  // "" for none
  std::string close;
  std::string terminal;
};
void PrintTo(const UpstreamCase& c, std::ostream* os) { *os << c.name; }
class UpstreamEnd : public RelaySession, public testing::WithParamInterface<UpstreamCase> {};

// Each row pushes one item from an open socket and checks the end it causes. The ready frame is
// read away first, so the last check sees just the terminal frame and the channel's close.
TEST_P(UpstreamEnd, EndsByTheSocketsItem) {
  const UpstreamCase& c = GetParam();
  start();
  open_socket();
  (void)to_child();
  socket->push(c.message);
  vq_test::drain(io);
  // The clock does not move between the request and the open, hence open_ms=0.
  std::vector<std::string> expected{line("INFO", "relay ws open", "open_ms=0 frames_before_open=0 bytes_before_open=0")};
  if (!c.warning.empty()) expected.push_back(line("WARN", "relay ws error", c.warning));
  expected.push_back(close_line(c.close));
  EXPECT_THAT(lines(), testing::ElementsAreArray(expected));
  EXPECT_THAT(to_child(), ElementsAre(c.terminal, "closed"));
  EXPECT_TRUE(socket->closed);
}
// A close without a status is told as 1005, and a stream that ends or is reset as 1006, with no
// warning. Protocol and size failures warn and send an error instead. So does refused_text, a
// marked text of over 160000 characters, which is not forwarded.
INSTANTIATE_TEST_SUITE_P(
    Table, UpstreamEnd,
    testing::Values(
        UpstreamCase{"close_4000_bye", close_with(4000, "bye"), "",
                     "code=4000 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":4000,"reason":"bye","t":"close"})"},
        UpstreamCase{"close_without_status", {ws::RelayMessage::Close{std::nullopt}}, "",
                     "code=1005 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":1005,"reason":"","t":"close"})"},
        UpstreamCase{"end_of_stream", {ws::RelayMessage::End{}}, "",
                     "code=1006 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":1006,"reason":"","t":"close"})"},
        UpstreamCase{"dropped", failed(ws::SocketFailure::reset), "",
                     "code=1006 end=upstream_closed terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":1006,"reason":"","t":"close"})"},
        UpstreamCase{"protocol", failed(ws::SocketFailure::protocol), "code=relay_unavailable",
                     "end=upstream_error terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":"relay_unavailable","t":"error"})"},
        UpstreamCase{"too_large", failed(ws::SocketFailure::too_large), "code=relay_unavailable",
                     "end=upstream_error terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":"relay_unavailable","t":"error"})"},
        UpstreamCase{"refused_text",
                     text(R"({"__vq_relay":true,"x":")" + std::string(160000, 'a') + R"("})"),
                     "code=relay_unavailable", "end=upstream_error terminal=sent handshake=done ignored_child_frames=0",
                     R"({"code":"relay_unavailable","t":"error"})"}),
    [](const auto& info) { return info.param.name; });

// The channel is closed on the host's side while the dial is pending, so the ready frame is
// refused. The session must stop there, even with a message already waiting, and still close the
// socket it was given.
TEST_F(RelaySession, ARefusedReadyFrameEndsBeforeAnyData) {
  start();
  // Queued before the dial is answered, so it is there to be read the moment the session has the
  // socket.
  socket->push(text("early"));
  wire.transport->writer().close_channel(1);
  open_socket();
  EXPECT_THAT(lines(), testing::Contains(close_line("end=channel_gone terminal=none handshake=done ignored_child_frames=0")));
  for (const std::string& frame : to_child()) EXPECT_THAT(frame, testing::Not(HasSubstr("early")));
  EXPECT_EQ(live(), 0u);
}

// Here the channel closes after the ready frame went out, so it is the terminal frame that is
// refused. The upstream code stays in the line, and the session and channel slots are still given
// back.
TEST_F(RelaySession, ARefusedTerminalFrameIsToldAndTheChannelStillCloses) {
  start();
  open_socket();
  wire.transport->writer().close_channel(1);
  socket->push(close_with(1000, ""));
  vq_test::drain(io);
  EXPECT_THAT(lines(), testing::Contains(close_line(
                           "code=1000 end=upstream_closed terminal=refused handshake=done ignored_child_frames=0")));
  EXPECT_EQ(live(), 0u);
}

// The fake's close() hangs, so only the one-second limit can end the handshake. The close line
// waits for that result: at 999 ms the open line is still the last, and at 1000 ms the line says
// "unanswered".
TEST_F(RelaySession, ACloseUnansweredInOneSecondOrAWriteStillOutGiveTheirHandshake) {
  socket->hold_close = true;
  start();
  open_socket();
  socket->push(close_with(1000, ""));
  vq_test::drain(io);
  advance(999ms);
  EXPECT_THAT(lines().back(), HasSubstr("relay ws open"));
  advance(1ms);
  EXPECT_EQ(lines().back(), close_line("code=1000 end=upstream_closed terminal=sent handshake=unanswered "
                                       "ignored_child_frames=0"));
}

// The write of "held" is never released. One second after the child's close the session gives up
// on it and ends without calling the socket's close(), which would have set closed at once.
TEST_F(RelaySession, AWriteStillOutOneSecondAfterTheEndGivesNoHandshake) {
  socket->hold_writes = true;
  start();
  open_socket();
  child(2, "held");
  child(1, R"({"t":"close"})");
  advance(1s);
  EXPECT_EQ(lines().back(), close_line("end=child_close terminal=none handshake=none ignored_child_frames=0"));
  EXPECT_FALSE(socket->closed);
}

// A reset met while writing ends like one met while reading, with code 1006, but text that had
// already arrived goes to the child before the close frame.
TEST_F(RelaySession, AFailedWriteForwardsWhatArrivedThenEndsByItsKind) {
  socket->write_failure = ws::SocketFailure::reset;
  start();
  open_socket();
  // push() does not drain, so this text and the write that fails are both handled within the drain
  // in child().
  socket->push(text("last words"));
  child(2, "lost");
  EXPECT_THAT(to_child(), ElementsAre(R"({"t":"ready"})", "data:last words",
                                      R"({"code":1006,"reason":"","t":"close"})", "closed"));
  EXPECT_THAT(lines().back(), HasSubstr("code=1006 end=upstream_closed"));
}

struct StopCase {
  std::string name;
  bool opened;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class DrainStop : public RelaySession, public testing::WithParamInterface<StopCase> {};

// Draining the scope ends a session in either phase without a terminal frame, and closes the
// socket if there is one.
TEST_P(DrainStop, EndsGenerationEndedAndLeavesTheGate) {
  start();
  if (GetParam().opened) open_socket();
  std::optional<desktop_core::bridge::scope::ServicesDrain> drained;
  // The scope and the result pointer are parameters, not captures, because the lambda object is
  // gone before the coroutine ends while parameters live in its frame. The pointer leads to a
  // local, so the test must drain io before it returns.
  asio::co_spawn(io, [](std::shared_ptr<scope::BridgeScope> s, auto* into) -> asio::awaitable<void> {
    *into = co_await s->drain_bridge_services(5s);
  }(bridge_scope, &drained), asio::detached);
  vq_test::drain(io);
  // Set only once the drain has returned. The clock was not advanced, so it finished without using
  // any of its 5 s.
  ASSERT_TRUE(drained);
  const std::string handshake = GetParam().opened ? "done" : "none";
  EXPECT_EQ(lines().back(),
            close_line("end=generation_ended terminal=none handshake=" + handshake + " ignored_child_frames=0"));
  EXPECT_EQ(live(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Phases, DrainStop,
                         testing::Values(StopCase{"while_dialling", false}, StopCase{"while_running", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
