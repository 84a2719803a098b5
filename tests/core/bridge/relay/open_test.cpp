// The relay open: its pure steps (the listen query, the relay URL, the headers) as tables, and the open itself
// through the relay bridge's intake on a transport over memory pipes, with a fake identity lookup on the virtual
// clock: the grant and every way the open fails.

#include "core/bridge/relay/open.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/frames/reply.hpp"
#include "core/bridge/relay/upgrade_request.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/ipc/frame.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/case_names.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace net = desktop_core::net;
namespace relay = desktop_core::bridge::relay;
namespace bridge = desktop_core::bridge;
namespace wire = desktop_core::ipc::wire;
namespace bridges = desktop_core::bridge::bridges;
namespace scope = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using wire::Direction;
using wire::SttMode;
using testing::ElementsAre;
using testing::IsEmpty;

// The letter case is mixed on purpose: the header and denial-line checks compare this text as it
// stands, so an open that changed the case of the nonce would fail them.
constexpr std::string_view kNonce = "123e4567-E89B-12d3-a456-426614174000";
constexpr std::string_view kSecret = "5a1e0c3b-9d2f-4e71-8b6a-0c4d2e9f7a11";
constexpr std::string_view kDevice = "0b7d4c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e";

// `times` counts repetitions of `piece`, not bytes: "\xC3\xA9" taken 700 times is 1400 bytes but
// 700 UTF-16 units.
std::string units_of(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// ---- the listen query ----

struct QueryCase {
  std::string name;
  std::optional<std::string> params;
  std::optional<std::string> query;  // none: too long
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in place
// of a dump of the struct's bytes.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class ListenQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ListenQuery, IsTheParametersAsAFormOrTooLong) {
  const QueryCase& c = GetParam();
  const auto query = relay::relay_listen_query(c.params);
  if (c.query) {
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, *c.query);
  } else {
    // The streamed part is evaluated only when the expectation fails, that is when `query` holds a
    // value, so the dereference is valid there. The URL check below does the same.
    EXPECT_FALSE(query) << *query;
  }
}

// The limit of 2048 holds before and after the encoding. "a=" and 2046 letters make 2048 and pass,
// one letter more is refused. "*" is kept as it is, so 2 + 2045 + 1 = 2048 passes too. "~" turns
// into the three characters "%7E": 2 + 2044 + 1 = 2047 before, but 2 + 2044 + 3 = 2049 after,
// which is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ListenQuery,
    testing::Values(QueryCase{"none", std::nullopt, ""}, QueryCase{"empty", "", ""},
                    QueryCase{"only_a_question_mark", "?", ""},
                    QueryCase{"space_and_no_value", "?model=a b&x", "model=a+b&x="},
                    QueryCase{"escape_and_empty_piece", "a=%41&&b=1", "a=A&b=1"},
                    QueryCase{"second_question_mark_kept", "??a=1", "%3Fa=1"},
                    QueryCase{"2048_units", "a=" + units_of("b", 2046), "a=" + units_of("b", 2046)},
                    QueryCase{"2049_units_before", "a=" + units_of("b", 2047), std::nullopt},
                    // 700 units before, 4200 bytes of escapes after.
                    QueryCase{"700_e_acute", units_of("\xC3\xA9", 700), std::nullopt},
                    QueryCase{"2048_after", "a=" + units_of("b", 2045) + "*", "a=" + units_of("b", 2045) + "*"},
                    QueryCase{"grown_past_2048", "a=" + units_of("b", 2044) + "~", std::nullopt}),
    [](const auto& info) { return vq_test::row_name(info.index, info.param.name); });

// ---- the relay URL ----

struct UrlCase {
  std::string host;
  std::string query;
  std::optional<std::string> url;  // none: refused with `fault`
  // Read only for rows without a `url`. A row that leaves it out expects `invalid`, so a host
  // refusal has to name `kNotAllowed` itself.
  relay::RelayUrlFault fault = relay::RelayUrlFault::invalid;
};
void PrintTo(const UrlCase& c, std::ostream* os) { *os << vq_test::quoted(c.host) << " " << vq_test::quoted(c.query); }

class RelayUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(RelayUrl, IsTheBuiltTextWhenItsParseNamesTheSpeechHost) {
  const UrlCase& c = GetParam();
  const auto url = relay::build_relay_url(c.host, c.query);
  if (c.url) {
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, *c.url);
  } else {
    ASSERT_FALSE(url) << *url;
    EXPECT_EQ(url.error(), c.fault);
  }
}

constexpr auto kNotAllowed = relay::RelayUrlFault::host_not_allowed;

INSTANTIATE_TEST_SUITE_P(
    Table, RelayUrl,
    testing::Values(UrlCase{"relay.test", "", "wss://relay.test/v1/listen"},
                    UrlCase{"relay.test", "model=a+b&x=", "wss://relay.test/v1/listen?model=a+b&x="},
                    // A loopback host with its port passes; another port or host does not.
                    UrlCase{"127.0.0.1:8443", "a=A", "wss://127.0.0.1:8443/v1/listen?a=A"},
                    UrlCase{"relay.test:443", "", std::nullopt, kNotAllowed},
                    UrlCase{"Relay.Test", "", std::nullopt, kNotAllowed},
                    UrlCase{"user@relay.test", "", std::nullopt, kNotAllowed},
                    UrlCase{"0x7f.1:8443", "", std::nullopt, kNotAllowed},
                    // Changed by the parse, or no URL at all.
                    UrlCase{"relay.test/x", "", std::nullopt, kNotAllowed},
                    UrlCase{"relay.test", "a=#b", std::nullopt},
                    UrlCase{"relay.test", "a=\"", std::nullopt}, UrlCase{"relay test", "", std::nullopt},
                    UrlCase{"", "", std::nullopt, kNotAllowed}, UrlCase{"relay.test:99999", "", std::nullopt}));

// ---- the headers ----

std::vector<std::pair<std::string, std::string>> pairs_of(const net::http::HeaderMap& headers) {
  // Each value is copied into a string of its own, so the pairs stay valid after the header map is
  // gone. The map's order is kept, which lets `ElementsAre` check the order of the headers as well
  // as their content.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& header : headers.entries()) pairs.emplace_back(header.name, std::string(header.value.view()));
  return pairs;
}

TEST(RelayHeaders, AreTheIdentityHeadersThenTheSessionsInTheirOrder) {
  const desktop_core::util::secret::SecretBytes secret(kSecret);
  const auto headers = relay::relay_request_headers(secret, kDevice, kNonce, Direction::out, SttMode::multi);
  ASSERT_TRUE(headers);
  EXPECT_THAT(pairs_of(*headers),
              ElementsAre(std::pair<std::string, std::string>("x-app-secret", kSecret),
                          std::pair<std::string, std::string>("x-device-id", kDevice),
                          std::pair<std::string, std::string>("x-session-nonce", kNonce),
                          std::pair<std::string, std::string>("x-direction", "out"),
                          std::pair<std::string, std::string>("x-stt-mode", "multi")));

  // A tab passes; a line feed, another control byte or DEL in any value refuses the whole map.
  EXPECT_TRUE(relay::relay_request_headers(secret, "dev\tice", kNonce, Direction::in, SttMode::single));
  // A hex escape in a C++ literal takes every hex digit that follows it. These work because "i" is
  // not one; a text going on with a letter from a to f would need the literal split.
  for (const std::string_view device : {"dev\nice", "dev\x01ice", "dev\x7Fice"}) {
    EXPECT_FALSE(relay::relay_request_headers(secret, device, kNonce, Direction::in, SttMode::single))
        << vq_test::quoted(device);
  }
  // The fault sits at the very end of the secret, so a check that trimmed the value or looked only
  // at its beginning would miss it.
  const desktop_core::util::secret::SecretBytes broken("5a1e\r\n");
  EXPECT_FALSE(relay::relay_request_headers(broken, kDevice, kNonce, Direction::in, SttMode::single));
  // Without its first character the nonce has 35 characters and no longer the form of a UUID. It
  // holds no control byte, so it is the form that is refused here.
  EXPECT_FALSE(relay::relay_request_headers(secret, kDevice, kNonce.substr(1), Direction::in, SttMode::single));
}

// ---- the open ----

// The virtual clock, read later by `extra` than it stands: work that takes time without anyone sleeping.
class SlowReads final : public rt::Clock {
 public:
  explicit SlowReads(std::shared_ptr<rt::VirtualClock> inner) : inner_(std::move(inner)) {}
  // The offset is added at each read, so a call to `slow_down` shows in the very next `now()`
  // without any timer of the inner clock firing.
  rt::Instant now() const override { return inner_->now() + rt::Duration(extra_.load()); }
  asio::awaitable<rt::WaitStatus> sleep_until(rt::Instant deadline) override {
    // Deadlines arrive in shifted time and must be shifted back. With 200 ms extra, a deadline of
    // 4200 ms here is 4000 ms on the inner clock; passed on unchanged, the sleep would end 200 ms
    // late.
    return inner_->sleep_until(deadline - rt::Duration(extra_.load()));
  }
  // Adds to what is there already and there is no way back. A sleep that has begun keeps the inner
  // deadline it worked out at its start; only later reads and sleeps see the change.
  void slow_down(rt::Duration by) { extra_ += by.count(); }

 private:
  std::shared_ptr<rt::VirtualClock> inner_;
  std::atomic<rt::Duration::rep> extra_{0};
};

// What the fake identity lookup does: answers after `after` with `answer`, running `then` just before.
struct FakeLookup {
  // Zero means no wait at all: the lookup then answers without suspending on the clock, and a test
  // need not advance time.
  rt::Duration after = 0ms;
  std::expected<relay::RelayIdentity, relay::LookupFailure> answer = relay::RelayIdentity{std::string(kDevice)};
  std::function<void()> then;
  // Counts lookups that got as far as answering. A lookup cut off during its wait leaves it
  // unchanged, which is how the tests tell a stopped lookup from a late one.
  int answered = 0;
};

// Both pointers are taken by value, so the coroutine's frame keeps the clock and the fake alive
// while it is suspended, whatever becomes of the caller's copies.
asio::awaitable<std::expected<relay::RelayIdentity, relay::LookupFailure>> fake_lookup(
    std::shared_ptr<rt::Clock> clock, std::shared_ptr<FakeLookup> fake) {
  // A cut wait answers as a real lookup would, without counting as an answer.
  if (fake->after > 0ms) {
    const rt::WaitStatus waited = co_await clock->sleep_for(fake->after);
    if (waited != rt::WaitStatus::ready) co_return std::unexpected(relay::LookupFailure::fingerprint_unavailable);
  }
  // Runs after the wait and before the answer is read, so a test can change the clock, the
  // transport or a stop signal at the exact moment the lookup succeeds.
  if (fake->then) fake->then();
  ++fake->answered;
  co_return fake->answer;
}

// A plain copy of what the open handed to the session step. It is needed because the `OpenedRelay`
// itself is moved on to be closed, and its channel is gone by the time a test looks.
struct Opened {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint32_t channel = 0;
  bool notifier = false;
};

// One transport wired to a relay bridge with the real open step, the fake lookup and a session
// that records and closes. Members are initialised in the order they are declared, so `relay` has
// to stay last: its initialiser already uses `slow`, `endpoints`, `fake` and `opened`.
struct RelayOpen : testing::Test {
  RelayOpen() { relay.attach(link, wire.transport, bridge_scope); }

  // `more` is pasted in as raw JSON before the closing brace, so it must be empty or start with a
  // comma.
  std::string request(std::string_view req_id, std::string_view more = "") const {
    return std::string(R"({"type":"relay-open-request","reqId":")") + std::string(req_id) +
           R"(","sessionNonce":")" + std::string(kNonce) + R"(","direction":"in")" + std::string(more) + "}";
  }
  // Runs the ready work first, because an open is answered by its task and not during `deliver`.
  // Each call gives the answers since the one before.
  std::vector<std::string> answers() {
    vq_test::drain(io);
    return wire.sent();
  }
  // Moving the clock only makes timers due; the drain afterwards runs the handlers that were
  // waiting on them.
  void advance(rt::Duration d) {
    clock->advance(d);
    vq_test::drain(io);
  }

  // The answers are compared as text, so the keys have to stand in the order in which the encoder
  // writes them, which is alphabetical.
  static std::string grant(std::string_view req_id, std::uint32_t channel) {
    return R"({"channel":)" + std::to_string(channel) + R"(,"reqId":")" + std::string(req_id) +
           R"(","type":"relay-open-grant"})";
  }
  // The code sent to the worker can be coarser than the one in the log: a refused host is logged
  // as "relay_host_not_allowed" but answered as "relay_unavailable".
  static std::string error(std::string_view req_id, std::string_view code = "relay_unavailable") {
    return R"({"code":")" + std::string(code) + R"(","reqId":")" + std::string(req_id) + R"(","type":"relay-open-error"})";
  }
  static std::string denied(std::string_view reason, std::string_view code = "relay_unavailable") {
    return "INFO desktop_core::bridge::relay: relay open denied reason=" + std::string(reason) +
           " correlation_id=" + std::string(kNonce) + " direction=in code=" + std::string(code);
  }
  static std::string warned(std::string_view message) {
    return "WARN desktop_core::bridge::relay: " + std::string(message);
  }
  std::vector<std::string> relay_lines() const { return logs.lines("desktop_core::bridge::relay"); }
  std::uint64_t held_channels() const { return relay.limits().channels->in_use(); }

  // The lambda is no coroutine: it records as soon as the step is called, then hands back the
  // awaitable of `close_at_once`. The copy must be made before `opened` is moved from.
  static relay::RelaySession recorder(std::shared_ptr<std::vector<Opened>> into) {
    return [into](relay::RelayTask& task, relay::OpenedRelay opened) {
      into->push_back(Opened{opened.request.url, pairs_of(opened.request.headers), opened.channel.channel,
                             opened.close_notifier.has_value()});
      return relay::close_at_once(task, std::move(opened));
    };
  }
  // The lambda holds copies of the shared pointers, not of what they point to. A test can
  // therefore change `fake` or `endpoints` between two requests and the next open sees it. The
  // lookup sleeps on `slow`, the same clock the bridge is given.
  std::shared_ptr<const relay::RelayOpenServices> services() {
    auto lookup = [clock = slow, fake = fake] { return fake_lookup(clock, fake); };
    return std::make_shared<const relay::RelayOpenServices>(relay::RelayOpenServices{endpoints, lookup});
  }

  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  std::shared_ptr<SlowReads> slow = std::make_shared<SlowReads>(clock);
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<scope::BridgeScope> bridge_scope = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<bridges::TransportLink> link = bridges::TransportLink::make(*wire.transport, io.get_executor());
  std::shared_ptr<net::CloudEndpoints> endpoints = [] {
    auto made = std::make_shared<net::CloudEndpoints>();
    made->speech_host = "relay.test";
    made->speech_secret = desktop_core::util::secret::SecretBytes(kSecret);
    return made;
  }();
  std::shared_ptr<FakeLookup> fake = std::make_shared<FakeLookup>();
  std::shared_ptr<std::vector<Opened>> opened = std::make_shared<std::vector<Opened>>();
  relay::RelayBridge relay{slow, {relay::open_step(services()), recorder(opened)}};
};

TEST_F(RelayOpen, GrantsANewChannelPerOpenWithTheBuiltRequest) {
  wire.deliver(request("r1"));
  // Empty listen parameters must give the same URL as absent ones, without a trailing "?".
  wire.deliver(request("r2", R"(,"listenParams":"")"));
  wire.deliver(request("r3", R"(,"listenParams":"?model=a b&x","sttMode":"multi")"));
  EXPECT_THAT(answers(), ElementsAre(grant("r1", 1), grant("r2", 2), grant("r3", 3)));
  ASSERT_EQ(opened->size(), 3u);
  EXPECT_EQ((*opened)[0].url, "wss://relay.test/v1/listen");
  EXPECT_EQ((*opened)[1].url, "wss://relay.test/v1/listen");
  EXPECT_EQ((*opened)[2].url, "wss://relay.test/v1/listen?model=a+b&x=");
  EXPECT_THAT((*opened)[2].headers,
              ElementsAre(std::pair<std::string, std::string>("x-app-secret", kSecret),
                          std::pair<std::string, std::string>("x-device-id", kDevice),
                          std::pair<std::string, std::string>("x-session-nonce", kNonce),
                          std::pair<std::string, std::string>("x-direction", "in"),
                          std::pair<std::string, std::string>("x-stt-mode", "multi")));
  EXPECT_FALSE((*opened)[0].notifier);
  // The interim session closed each channel again, and its holds went back.
  EXPECT_EQ(held_channels(), 0u);
  EXPECT_EQ(relay.limits().sessions->in_use(), 0u);
  // Looks through the lines of every log target, not just the relay's, since the secret passes
  // through the request on its way to the session.
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Channel numbers are counted per transport: b1 is delivered between a1 and a2, yet it gets 1 and
// a2 still gets 2.
TEST_F(RelayOpen, AnOtherTransportCountsItsChannelsFromOne) {
  vq_bridge_test::Link other{io, clock};
  auto other_link = bridges::TransportLink::make(*other.transport, io.get_executor());
  relay.attach(other_link, other.transport, bridge_scope);
  wire.deliver(request("a1"));
  other.deliver(request("b1"));
  wire.deliver(request("a2"));
  EXPECT_THAT(answers(), ElementsAre(grant("a1", 1), grant("a2", 2)));
  EXPECT_THAT(other.sent(), ElementsAre(grant("b1", 1)));
}

TEST_F(RelayOpen, RefusesTheListenParametersOrTheHostAsUrlDenials) {
  // These 700 units are within the intake's bound of 2048, so the request is admitted. It fails
  // later, when the open encodes them to 4200 bytes.
  wire.deliver(request("p1", R"(,"listenParams":")" + units_of("\xC3\xA9", 700) + "\""));
  EXPECT_THAT(answers(), ElementsAre(error("p1")));
  EXPECT_THAT(relay_lines(), ElementsAre(denied("url", "relay_listen_params_too_long")));

  logs.clear();
  endpoints->speech_host = "other.test";
  // With a port set the host text becomes "other.test:8443", and that same text is what the built
  // URL is checked against.
  endpoints->speech_port = 8443;
  wire.deliver(request("h1"));
  EXPECT_THAT(answers(), ElementsAre(grant("h1", 1))) << "a host with its port is the host text";
  endpoints->speech_host = "Other.Test";
  wire.deliver(request("h2"));
  EXPECT_THAT(answers(), ElementsAre(error("h2")));
  EXPECT_THAT(relay_lines(), ElementsAre(denied("url", "relay_host_not_allowed")));
  // A blank makes the text no URL at all, which is a different fault from a host that parses but
  // does not match. The log is not cleared in between, so the line for h2 is expected again before
  // this one.
  endpoints->speech_host = "other test";
  wire.deliver(request("h3"));
  EXPECT_THAT(answers(), ElementsAre(error("h3")));
  EXPECT_THAT(relay_lines(), ElementsAre(denied("url", "relay_host_not_allowed"), denied("url", "relay_url_invalid")));
  EXPECT_EQ(held_channels(), 0u);
}

// Only the missing configuration has an answer code of its own; the unavailable fingerprint is
// answered with the general code and told apart by the reason in the log.
TEST_F(RelayOpen, AnswersTheLookupsFailuresByTheirKind) {
  fake->answer = std::unexpected(relay::LookupFailure::stt_not_configured);
  wire.deliver(request("r1"));
  EXPECT_THAT(answers(), ElementsAre(R"({"code":"stt_not_configured","reqId":"r1","type":"relay-open-error"})"));
  fake->answer = std::unexpected(relay::LookupFailure::fingerprint_unavailable);
  wire.deliver(request("r2"));
  EXPECT_THAT(answers(), ElementsAre(error("r2")));
  EXPECT_THAT(relay_lines(), ElementsAre(denied("mint:stt_not_configured", "stt_not_configured"),
                                         denied("mint:fingerprint_unavailable")));
}

TEST_F(RelayOpen, KeepsTheGrantBudgetAtTheLookupAndAgainBeforeTheChannel) {
  // The lookup answers after the budget: the budget's timer wins, and the late answer opens nothing.
  fake->after = 4100ms;
  wire.deliver(request("late"));
  // The drain before the first `advance` lets the task start, so that the budget and the lookup's
  // wait both count from the current time. Advancing first would shift both.
  vq_test::drain(io);
  advance(3999ms);
  EXPECT_THAT(answers(), IsEmpty());
  advance(1ms);
  EXPECT_THAT(answers(), ElementsAre(error("late")));
  // Takes the time to 5 s, past the 4.1 s at which the lookup would have answered. The count
  // staying at zero shows that its wait was cut when the budget ran out.
  advance(1s);
  EXPECT_EQ(fake->answered, 0);
  EXPECT_THAT(relay_lines(), ElementsAre(denied("grant_budget")));

  // Answered at 3.9 s, but building the request takes the clock past 4 s.
  logs.clear();
  fake->after = 3900ms;
  // The timer does not fire in this case: the inner clock stands at 3.9 s, but the next read gives
  // 3.9 + 0.2 = 4.1 s. It takes the second check, just before the channel is opened, to refuse the
  // open.
  fake->then = [slow = slow] { slow->slow_down(200ms); };
  wire.deliver(request("slow"));
  vq_test::drain(io);
  advance(3900ms);
  EXPECT_THAT(answers(), ElementsAre(error("slow")));
  EXPECT_EQ(fake->answered, 1);
  EXPECT_THAT(relay_lines(), ElementsAre(denied("grant_budget")));
  EXPECT_THAT(*opened, IsEmpty());

  // Within the budget the next open gets the transport's first channel: none was taken before.
  fake->after = 0ms;
  fake->then = nullptr;
  wire.deliver(request("ok"));
  EXPECT_THAT(answers(), ElementsAre(grant("ok", 1)));
}

TEST_F(RelayOpen, AnswersAChannelThatCannotBeOpenedOrAGrantThatCannotBeQueued) {
  // The transport's inbound channels close while the lookup runs.
  fake->then = [transport = wire.transport] { transport->close_channels(); };
  wire.deliver(request("c1"));
  EXPECT_THAT(answers(), ElementsAre(error("c1")));
  EXPECT_THAT(relay_lines(), ElementsAre(testing::StartsWith(warned("relay channel could not be opened"))));
}

TEST_F(RelayOpen, ARefusedGrantIsAnsweredAndItsChannelClosedAgain) {
  // While the worker reads nothing, the transport's next channel number is taken by a channel that is announced
  // and closing: the open gets that number, and its grant is refused as for a channel that is not open.
  const desktop_core::ipc::writer::WriterHandle writer = wire.transport->writer();
  fake->then = [this, writer] {
    // With nothing read, the announcement stays queued and channel 1 stays in its closing state
    // until the grant has been tried.
    wire.in->set_allowance(0);
    writer.open_channel(1);
    auto announce = desktop_core::ipc::frame::encode_message(0, bridge::frames::relay_bridge_ready_value());
    // `ASSERT_EQ` returns from the function it stands in, so it needs a lambda returning void, and
    // a failure ends this lambda but not the test.
    ASSERT_EQ(writer.send_control_for_channel(std::move(*announce), 1), desktop_core::ipc::writer::SendCode::queued);
    writer.close_channel(1);
  };
  wire.deliver(request("g1"));
  // The grant has to be refused while the worker is still blocked, so the allowance is lifted only
  // after this drain. Lifted earlier, the announcement could leave and channel 1 finish closing
  // first.
  vq_test::drain(io);
  wire.in->set_allowance(std::nullopt);
  EXPECT_THAT(answers(), ElementsAre(R"({"type":"relay-bridge-ready"})", error("g1")));
  EXPECT_THAT(relay_lines(), ElementsAre(testing::StartsWith(warned("relay-open-grant could not be queued"))));
  EXPECT_THAT(*opened, IsEmpty());
  EXPECT_EQ(held_channels(), 0u);
}

TEST_F(RelayOpen, AStopBeforeTheAnswerAnswersNothing) {
  fake->after = 1s;
  wire.deliver(request("s1"));
  vq_test::drain(io);
  bridge_scope->drain_signal().cancel();
  vq_test::drain(io);
  // Goes past both the lookup's 1 s and the budget of 4 s, so a timer left behind by the stopped
  // open would show up as an answer or a line.
  advance(5s);
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_THAT(relay_lines(), IsEmpty());
  EXPECT_EQ(fake->answered, 0);
  EXPECT_EQ(held_channels(), 0u);
}

// Here the stop comes from the link's end and at the moment the lookup succeeds, so the open holds
// a good identity and must still notice the signal before it takes a channel.
TEST_F(RelayOpen, AStopAsTheLookupAnswersAnswersNothingAndOpensNoChannel) {
  fake->then = [token = link->end_token()]() mutable { token.cancel(); };
  wire.deliver(request("s2"));
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_THAT(relay_lines(), IsEmpty());
  EXPECT_THAT(*opened, IsEmpty());
  EXPECT_EQ(held_channels(), 0u);
}

}  // namespace
