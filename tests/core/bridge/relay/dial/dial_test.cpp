/*
 * Drives the relay dialer and the two halves of its socket against real TLS servers on the
 * loopback address. A Dialing owns a scripted server, a dialer that trusts the test authority, and
 * a thread that runs the io_context; a test scripts the server with play(), then dials, and blocks
 * on the join handle from its own thread. Sockets move in real time while deadlines and attempt
 * timers follow a virtual clock, so a timeout comes only when a test moves that clock. The tests
 * cover the request head, refused answers, inherited descriptors, cancellation and deadlines, and
 * what the reader and writer make of the frames.
 */
#include "core/bridge/relay/dial/dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wss_server.hpp"

namespace {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace dial = desktop_core::bridge::relay::dial;
namespace ws = desktop_core::bridge::relay::ws;
namespace rt = desktop_core::rt;
using vq_test::WsScript;
using vq_test::WsStep;
using Kind = WsStep::Kind;
using ws::DialKind;
using ws::RelayMessage;

// Fills a buffer with 0, 1, 2 and so on, which makes the Sec-WebSocket-Key predictable: the
// sixteen bytes 0 to 15 are AAECAwQFBgcICQoLDA0ODw== in base64, the value the head test expects.
class CountingRandom final : public desktop_core::util::ids::RandomSource {
 public:
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i);
    return std::nullopt;
  }
};

WsStep step(Kind kind, std::string payload = {}, std::uint16_t code = 1000) {
  WsStep out;
  out.kind = kind;
  out.payload = std::move(payload);
  out.code = code;
  return out;
}
WsScript with_steps(std::vector<WsStep> steps) {
  WsScript out;
  out.steps = std::move(steps);
  return out;
}
WsScript with_head(std::size_t leading_crlf, std::size_t size) {
  WsScript out;
  out.leading_crlf = leading_crlf;
  out.head_size = size;
  return out;
}
WsScript with_status(std::uint16_t status) {
  WsScript out;
  out.status = status;
  return out;
}
ws::DialError error_of(DialKind kind, std::uint16_t status = 0, std::string_view detail = {}) {
  return ws::DialError{kind, status, detail};
}

// A dialer over the loopback server's port, trusting the test authority, on a virtual clock; its tasks run on
// an io_context of their own thread.
class Dialing {
 public:
  // With `port`, the dial goes there instead, and the address resolves twice.
  explicit Dialing(const vq_test::TlsLeaf& leaf = vq_test::TestCa::get().loopback(),
                   std::optional<std::uint16_t> port = std::nullopt)
      : server(leaf), port_(port.value_or(server.port())) {
    // The endpoints name the same host and port as url(). A URL that departs from them is refused
    // as invalid, as NothingSentForARefusedRequest shows.
    auto endpoints = std::make_shared<net::CloudEndpoints>();
    endpoints->speech_host = "127.0.0.1";
    endpoints->speech_port = port_;
    endpoints->trust = vq_test::TestCa::get().trust();
    auto tls = desktop_core::net::tls::TlsContext::make(endpoints->trust);
    EXPECT_TRUE(tls);
    // Ignores the name and port it is asked for. Two equal addresses give the dial a second
    // attempt to schedule, and the timer for that attempt can be seen on the virtual clock.
    dial::Resolver twice = [](std::string, std::uint16_t) -> asio::awaitable<std::optional<std::vector<dial::Address>>> {
      co_return std::vector<dial::Address>{{"127.0.0.1", dial::Family::v4}, {"127.0.0.1", dial::Family::v4}};
    };
    dialer = dial::make_relay_dialer(endpoints, {*tls, clock, port ? twice : dial::system_resolver(pool)},
                                     std::make_shared<CountingRandom>());
    // Started in the constructor's body, when io and its work guard are already built; the thread
    // uses both from its first moment.
    runner = std::thread([this] { io.run(); });
  }
  ~Dialing() {
    // stop() makes run() return even while a dial is still pending, so join() does not wait for
    // that dial. The thread has to be joined before the members go: handlers use them, and
    // destroying a joinable std::thread terminates the process. The pool is shut down last, when
    // no handler runs any more that could hand it work.
    work.reset();
    io.stop();
    runner.join();
    pool->shutdown();
  }

  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/v1/listen?a=1"; }

  // Returns at once; the dial runs on the io thread. By default nothing cancels it and no deadline
  // ends it.
  rt::JoinHandle<ws::DialResult> start(rt::CancelToken cancel = {}, rt::Instant deadline = rt::kNever) {
    net::http::HeaderMap headers;
    headers.add("x-session-nonce", "n");
    headers.add("x-direction", "in");
    auto task = ws::build_upgrade_request(dialer, {url(), headers}, std::move(cancel), deadline);
    return rt::spawn(io.get_executor(), std::move(task), {"test", "dial"});
  }
  // Blocks the calling thread until the dial ends, so it must be called from the test's thread: on
  // the io thread it would wait for work that this very thread has to do.
  ws::DialResult dial_now() {
    auto outcome = start().wait_blocking();
    EXPECT_TRUE(outcome);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a lost task is noted as a
    // failure above and reported here as a network error.
    if (!outcome) return std::unexpected(error_of(DialKind::network));
    return std::move(*outcome);
  }

  // Dials, then reads every answer until the reader has finished (at most 8), as short texts.
  std::vector<std::string> dial_and_read() {
    // The coroutine reaches this through the lambda object, so body must stay alive until the task
    // ends; wait_blocking() below sees to that.
    auto body = [this]() -> asio::awaitable<std::vector<std::string>> {
      auto task = ws::build_upgrade_request(dialer, {url(), {}}, {}, rt::kNever);
      auto halves = co_await std::move(task);
      if (!halves) co_return std::vector<std::string>{"dial failed"};
      std::vector<std::string> seen;
      // A reader that never reports its end stops the loop after 8 messages, and the comparison
      // then fails instead of the test hanging.
      for (int i = 0; i < 8; ++i) {
        RelayMessage m = co_await halves->second.next_message();
        seen.push_back(describe(m));
        if (seen.back() == "end") break;
      }
      co_return seen;
    };
    auto outcome = rt::spawn(io.get_executor(), body(), {"test", "read"}).wait_blocking();
    EXPECT_TRUE(outcome);
    return outcome ? *outcome : std::vector<std::string>{};
  }

  // Turns a message into a short text for comparison: at most the first 10 bytes of a text, just
  // the size of a binary message, and the code and reason of a close frame if it carried them.
  static std::string describe(const RelayMessage& m) {
    if (auto* t = std::get_if<RelayMessage::Text>(&m.value)) return "text " + t->bytes.substr(0, 10);
    if (auto* b = std::get_if<RelayMessage::Binary>(&m.value)) return "binary " + std::to_string(b->bytes.size());
    if (auto* c = std::get_if<RelayMessage::Close>(&m.value))
      return c->frame ? "close " + std::to_string(c->frame->code) + " " + c->frame->reason : "close";
    if (std::holds_alternative<RelayMessage::End>(m.value)) return "end";
    const auto failure = std::get<RelayMessage::Failed>(m.value).failure;
    // Indexed by the enumerator's value, so the names must stand in the order of the failure enum.
    static constexpr const char* kNames[] = {"reset", "too_large", "protocol", "transport"};
    return std::string("failed ") + kNames[static_cast<int>(failure)];
  }

  // The order of the members matters: port_ is initialized from server, work from io, and
  // destruction runs the other way, so the guard goes before the io_context it refers to.
  vq_test::WssServer server;
  // The port dialled, which is not the server's when the constructor was given another one.
  std::uint16_t port_;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::shared_ptr<rt::BlockingPool> pool = std::make_shared<rt::BlockingPool>(2);
  std::shared_ptr<const ws::RelayDialer> dialer;
  asio::io_context io;
  // Keeps run() from returning while no task has been spawned yet or between two dials.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner;
};

TEST(RelayDial, WritesTheUpgradeHeadInItsOrder) {
  Dialing d;
  ASSERT_TRUE(d.dial_now());
  const auto heads = d.server.heads();
  ASSERT_EQ(heads.size(), 1u);
  // Compared as a whole, so the order of the lines counts as well: the upgrade's own headers come
  // first, then the caller's two in the order they were added.
  EXPECT_EQ(heads[0], "GET /v1/listen?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.server.port()) +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\nx-session-nonce: n\r\nx-direction: in\r\n\r\n");
}

TEST(RelayDial, AnswerHeadsAndPeers) {
  struct Case {
    const char* name;
    const vq_test::TlsLeaf* leaf;
    WsScript script;
    std::optional<ws::DialError> error;  // none: opened
  };
  const auto& ca = vq_test::TestCa::get();
  // A head of 16384 bytes is still accepted and one more byte is refused with the kOverBudget
  // detail. A refused certificate, by its authority or by its name, comes out as a plain network
  // error, while a status other than the upgrade keeps its number.
  const Case cases[] = {
      {"16384 bytes after leading CR LF", &ca.loopback(), with_head(2, 16384), std::nullopt},
      {"12000 bytes", &ca.loopback(), with_head(0, 12000), std::nullopt},
      {"16385 bytes", &ca.loopback(), with_head(0, 16385), error_of(DialKind::handshake, 0, ws::kOverBudget)},
      {"16385 bytes by a leading CR LF", &ca.loopback(), with_head(1, 16385),
       error_of(DialKind::handshake, 0, ws::kOverBudget)},
      {"403", &ca.loopback(), with_status(403), error_of(DialKind::upgrade_status, 403)},
      {"an unknown authority", &ca.untrusted(), WsScript{}, error_of(DialKind::network)},
      {"another name", &ca.other_name(), WsScript{}, error_of(DialKind::network)},
  };
  for (const Case& c : cases) {
    // The certificate is fixed when the server is made, so each case gets a server of its own.
    Dialing d(*c.leaf);
    d.server.play(c.script);
    const auto result = d.dial_now();
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(RelayDial, NothingSentForARefusedRequest) {
  Dialing d;
  // The URL asks for port 1 while the endpoints hold the server's port. The refusal must come
  // before any connect, which the server's count of 0 connections confirms.
  auto task = ws::build_upgrade_request(d.dialer, {"wss://127.0.0.1:1/v1/listen", {}}, {}, rt::kNever);
  const auto outcome = rt::spawn(d.io.get_executor(), std::move(task), {"test", "dial"}).wait_blocking();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, DialKind::invalid_request);
  EXPECT_EQ(d.server.connections(), 0u);
}

TEST(RelayDial, AChildStartedWhileARelayAndAFetchAreOpenHoldsNoneOfTheirDescriptors) {
  // Everything opened from here on: the servers' listeners and connections, the runtime's, both clients'.
  const vq_test::DescriptorBaseline baseline;
  Dialing d;
  auto relay_hold = std::make_shared<vq_test::Hold>();
  WsStep held = step(Kind::hold);
  held.hold = relay_hold;
  d.server.play(with_steps({held}));
  const auto relay = d.dial_now();
  ASSERT_TRUE(relay);
  // Waits until the server's script stands at the hold, so the relay connection is known to be
  // open and stays so while the descriptors are examined.
  ASSERT_TRUE(relay_hold->wait_reached());

  vq_test::HttpsServer https;
  auto head_hold = std::make_shared<vq_test::Hold>();
  vq_test::Reply reply;
  reply.body = "fetched";
  reply.hold_head = head_hold;
  https.on("GET", "/held", reply);
  auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
  ASSERT_TRUE(tls);
  // The lambda captures nothing and takes all it needs as parameters: it is a temporary that is
  // gone after this statement, while the coroutine keeps its own copies of by-value parameters.
  // Captures would dangle by the time the task runs.
  auto fetch = [](std::shared_ptr<net::http::HttpPort> port, net::http::CloudRequest request,
                  net::http::RequestBounds bounds) -> asio::awaitable<std::string> {
    auto answer = co_await port->send(std::move(request), std::move(bounds));
    if (!answer) co_return "no answer";
    auto body = co_await net::http::read_body(std::move(*answer), 1024);
    co_return body ? std::string(body->view()) : "no body";
  }(desktop_core::net::https::make_port(*tls), {"GET", {"127.0.0.1", https.port(), "/held"}, {}, std::nullopt},
    {rt::CancelToken(), d.clock->now() + std::chrono::seconds(10), d.clock});
  auto fetched = rt::spawn(d.io.get_executor(), std::move(fetch), {"test", "fetch"});
  // The server now holds back the head of its answer, so the fetch is caught with its connection
  // open.
  ASSERT_TRUE(head_hold->wait_reached());

  const auto opened = baseline.opened();
  // First the flags are checked in this process, then a child that was really started is asked
  // which of the descriptors it holds.
  EXPECT_THAT(baseline.inheritable(), testing::IsEmpty());
  // Two listeners, the two connections they accepted and the two of the clients, at least.
  EXPECT_GE(std::count_if(opened.begin(), opened.end(), vq_test::is_socket), 6) << testing::PrintToString(opened);
  {
    const vq_test::ExecedChild child;
    EXPECT_THAT(child.holds_of(opened), testing::IsEmpty());
  }
  // Released before the wait below; with the head still held back the fetch could not finish.
  head_hold->release();
  relay_hold->release();
  const auto outcome = fetched.wait_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "fetched");
}

// A loopback listener whose accept queue is full: a further connect stays unanswered.
class FullListener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
  // filler's connect and for port().
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // On Linux a backlog of 0 still leaves room for one finished connection. The filler takes that
    // room, and as nobody calls accept it is never freed.
    EXPECT_EQ(::listen(listener_, 0), 0);
    socklen_t size = sizeof at;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size);
    port_ = ntohs(at.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  // The object owns two descriptors; a copy would close them a second time.
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Builds a server script that falls silent at a chosen point: before the TLS handshake, after
// reading the head, or once `cut` bytes of the answer are out.
WsScript silent_at(bool tls, bool answer, std::size_t cut) {
  WsScript out;
  out.handshake_tls = tls;
  out.answer = answer;
  out.answer_cut = cut;
  return out;
}

// Four phases, each ended once by the token and once by the deadline, must give cancelled and
// timed_out. The dial is first brought to the phase in question; ending it earlier would test
// another phase than the one named.
TEST(RelayDial, CancellationAndDeadlineEndEveryPhase) {
  enum class Phase : std::uint8_t { tcp, tls, head_written, answer_partly_read };
  struct Case {
    const char* name;
    Phase phase;
    WsScript script;
  };
  const Case phases[] = {
      {"TCP connect unanswered", Phase::tcp, {}},
      {"silent after TCP", Phase::tls, silent_at(false, false, 0)},
      {"silent after the head", Phase::head_written, silent_at(true, false, 0)},
      {"silent within the answer", Phase::answer_partly_read, silent_at(true, true, 20)},
  };
  for (const Case& c : phases) {
    for (const bool by_deadline : {false, true}) {
      const std::string name = std::string(c.name) + (by_deadline ? ", deadline" : ", cancel");
      std::optional<FullListener> full;
      if (c.phase == Phase::tcp) full.emplace();
      // For the unanswered connect the address comes twice, so that the second attempt's timer shows the first
      // is under way.
      std::optional<std::uint16_t> port;
      // Giving a port also switches Dialing to the resolver that returns the address twice.
      if (full) port = full->port();
      Dialing d(vq_test::TestCa::get().loopback(), port);
      d.server.play(c.script);
      // The dial gets a copy of this token, and cancelling the one kept here reaches it.
      rt::CancelToken cancel;
      // Ten seconds on the virtual clock, which pass at once when the test advances it.
      const rt::Instant deadline = by_deadline ? d.clock->now() + std::chrono::seconds(10) : rt::kNever;
      auto handle = d.start(cancel, deadline);
      if (full) {
        // The dial runs on another thread, so its sleepers are polled for; no server is there to
        // report how far it came.
        ASSERT_TRUE(vq_test::eventually([&] { return d.clock->sleepers() >= 2; })) << name;
      } else {
        ASSERT_TRUE(d.server.wait_silent(1)) << name;
      }
      if (by_deadline) {
        d.clock->advance_to(deadline);
      } else {
        cancel.cancel();
      }
      // Polled with a time limit first, so that a dial which ignores its end fails the case;
      // wait_blocking() alone would hang on it.
      ASSERT_TRUE(vq_test::eventually([&] { return handle.finished(); })) << name;
      const auto outcome = handle.wait_blocking();
      ASSERT_TRUE(outcome) << name;
      ASSERT_FALSE(*outcome) << name;
      EXPECT_EQ(outcome->error().kind, by_deadline ? DialKind::timed_out : DialKind::cancelled) << name;
    }
  }
}

// An unfinished text frame, then `count` empty continuations.
std::string unfinished_text(std::size_t count) {
  // The first byte 0x01 is a text frame without the FIN bit, the second the length 1, then the
  // letter. The literal is split because "\x01a" would be read as the single byte 0x1A.
  std::string out("\x01\x01" "a", 3);
  // Two zero bytes are a continuation without FIN and with no payload. The size is given because a
  // plain C string would end at the first zero.
  for (std::size_t i = 0; i < count; ++i) out += std::string("\x00\x00", 2);
  return out;
}

TEST(RelaySocketHalves, ReaderAgainstTheServer) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<WsStep> steps;
    V seen;
  };
  // An end of the stream without a close frame reads as "reset", while a connection reset reads as
  // "transport". After a close or a failure the reader still reports "end" once. The last case
  // sends three times kMaxMessageFrames empty continuations, so the count of frames stops the
  // message although it holds a single byte.
  const Case cases[] = {
      {"close 1000 with its reason, then end", {step(Kind::close, "done", 1000)}, {"close 1000 done", "end"}},
      {"close without status", {step(Kind::close_no_status)}, {"close", "end"}},
      {"a ping between two texts unseen", {step(Kind::text, "one"), step(Kind::ping, "p"), step(Kind::text, "two"), step(Kind::end)},
       {"text one", "text two", "failed reset", "end"}},
      {"159992 bytes too large", {step(Kind::text, std::string(159992, 'a'))}, {"failed too_large", "end"}},
      {"end without close frame", {step(Kind::binary, "xyz"), step(Kind::end)}, {"binary 3", "failed reset", "end"}},
      {"a reset transport", {step(Kind::reset)}, {"failed transport", "end"}},
      {"a message never finished", {step(Kind::raw, unfinished_text(3 * ws::kMaxMessageFrames)), step(Kind::end)},
       {"failed protocol", "end"}},
  };
  for (const Case& c : cases) {
    Dialing d;
    d.server.play(with_steps(c.steps));
    EXPECT_EQ(d.dial_and_read(), c.seen) << c.name;
  }
}

TEST(RelaySocketHalves, PingAnsweredAndWriterFrames) {
  Dialing d;
  d.server.play(with_steps({step(Kind::ping, "pp"), step(Kind::echo)}));
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto task = ws::build_upgrade_request(d.dialer, {d.url(), {}}, {}, rt::kNever);
    auto halves = co_await std::move(task);
    if (!halves) co_return std::vector<std::string>{"dial failed"};
    // 70000 bytes do not fit a 16-bit length, so the frame needs the 64-bit form in both
    // directions.
    std::vector<std::uint8_t> audio(70000, 1);
    // The writer is moved into the send and comes back in the result; close() below has to use
    // that returned one.
    auto sent = co_await ws::RelayWriter::send_binary(std::move(halves->first), std::move(audio));
    std::vector<std::string> seen;
    seen.push_back(sent.failure ? "send failed" : "sent");
    RelayMessage echoed = co_await halves->second.next_message();
    seen.push_back(Dialing::describe(echoed));
    const bool closed = co_await ws::RelayWriter::close(std::move(sent.writer));
    seen.push_back(closed ? "closed" : "not closed");
    // After our close the reader still gives the server's close, which carries no status, and then
    // the end.
    for (int i = 0; i < 2; ++i) {
      RelayMessage next = co_await halves->second.next_message();
      seen.push_back(Dialing::describe(next));
    }
    co_return seen;
  };
  auto outcome = rt::spawn(d.io.get_executor(), body(), {"test", "halves"}).wait_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (std::vector<std::string>{"sent", "binary 70000", "closed", "close", "end"}));
  // The server records frames on its own side, so the test waits for the connection to end before
  // it reads them.
  ASSERT_TRUE(d.server.wait_ended(1));
  const auto frames = d.server.frames(0);
  ASSERT_EQ(frames.size(), 3u);
  // The send went first; the ping is answered once the reader takes the next message.
  EXPECT_EQ(frames[0].opcode, 0x2);
  EXPECT_EQ(frames[0].payload.size(), 70000u);
  // 0xA is a pong, which must repeat the ping's payload; 0x2 above is binary and 0x8 below is
  // close.
  EXPECT_EQ(frames[1].opcode, 0xA);
  EXPECT_TRUE(frames[1].payload == "pp");
  EXPECT_EQ(frames[2].opcode, 0x8);
  EXPECT_EQ(frames[2].payload, "");
  // WebSocket requires a client to mask each frame it sends, control frames included.
  for (const auto& frame : frames) EXPECT_TRUE(frame.masked);
}

TEST(RelaySocketHalves, CloseAfterThePeerClosedIsTrue) {
  Dialing d;
  // The server closes first and then reads nothing more, so the client's close cannot count on an
  // answer.
  d.server.play(with_steps({step(Kind::close, "bye", 1001), step(Kind::stop_reading)}));
  auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto task = ws::build_upgrade_request(d.dialer, {d.url(), {}}, {}, rt::kNever);
    auto halves = co_await std::move(task);
    if (!halves) co_return std::vector<std::string>{"dial failed"};
    std::vector<std::string> seen;
    // The peer's close is taken before the writer closes; this order is what the test is about.
    RelayMessage first = co_await halves->second.next_message();
    seen.push_back(Dialing::describe(first));
    const bool closed = co_await ws::RelayWriter::close(std::move(halves->first));
    seen.push_back(closed ? "closed" : "not closed");
    co_return seen;
  };
  auto outcome = rt::spawn(d.io.get_executor(), body(), {"test", "halves"}).wait_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (std::vector<std::string>{"close 1001 bye", "closed"}));
}

}  // namespace
