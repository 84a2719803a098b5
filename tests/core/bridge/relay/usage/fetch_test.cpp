// The speech usage read over the loopback speech host: the request as the host sees it, the answer table, the
// deadline on the virtual clock, and the bridge set's read as a service that the exit's drain stops.

#include "core/bridge/relay/usage/fetch.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/bridges/bridges.hpp"
#include "core/net/https/https_port.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace usage = desktop_core::bridge::relay::usage;
namespace bridge = desktop_core::bridge;
namespace rt = desktop_core::rt;
namespace tls = desktop_core::net::tls;
namespace ui = desktop_core::ui;
using ui::UsageAnswer;
using vq_test::Reply;
using namespace std::chrono_literals;

// Reads the speech usage through a real TLS port from a loopback HTTPS host, with the client's
// coroutines on the fixture's io_context. Two times are in play: deadlines stand on a virtual
// clock that moves only when a test advances it, while the network exchange takes real time,
// bounded by a patience limit. A reply can be held at its head, so a test knows the request has
// arrived before it advances the clock, cancels or drains. The later tests make the same read
// through the bridge set and its service gate.
constexpr std::string_view kDevice = "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c";
constexpr std::string_view kRecord = R"({"usedSeconds":12,"limitSeconds":3600,"percent":0.3})";

Reply reply(std::uint16_t status, std::string body = std::string(kRecord)) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The figure expected from kRecord, so the two must change together: the table compares whole
// figures. The record names no period, and the figure read from it has legacy_period set.
UsageAnswer figure() {
  ui::UsageFigure f;
  f.used_seconds = 12;
  f.limit_seconds = 3600;
  f.percent = 0.3;
  f.legacy_period = true;
  return UsageAnswer::of(f);
}

struct SpeechHost : testing::Test {
  SpeechHost() {
    auto made = tls::TlsContext::make(vq_test::TestCa::get().trust());
    EXPECT_TRUE(made);
    // EXPECT_TRUE does not leave the constructor, so a failed context must not be dereferenced
    // here.
    port = desktop_core::net::https::make_port(made ? *made : nullptr);
    auto e = std::make_shared<net::CloudEndpoints>();
    e->api_host = "127.0.0.1";
    e->api_port = server.port();
    e->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    e->speech_host = "127.0.0.1";
    e->speech_port = server.port();
    // Both services share one host and port, so only the differing secrets show which one a
    // request was made for.
    e->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
    endpoints = e;
  }

  usage::UsageFetchState state() { return {port, endpoints, std::string(kDevice), clock}; }
  // Counted from the virtual time at the call, so later advances use up the five seconds.
  rt::Instant deadline() { return clock->now() + 5s; }

  template <class T>
  rt::JoinHandle<T> start(asio::awaitable<T> task) {
    return rt::spawn(io.get_executor(), std::move(task), {"tests::usage", "the task panicked"});
  }
  // Runs this thread's io_context until `done` holds; the server answers on its own threads.
  template <class Done>
  bool run_until(Done done) {
    // Real time, because the virtual clock would never run out by itself if an answer failed to
    // come.
    const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that ran out of work stays stopped, and without the restart each later
      // run_for would return at once.
      io.restart();
      io.run_for(5ms);
    }
    // Asked once more, so a condition met during the last slice still counts.
    return done();
  }
  // Drives the loop until the task ends and moves its value out, which uses up the handle. Gives
  // nullopt when patience runs out or the task ended without a value, so callers assert on the
  // result before reading it.
  template <class T>
  std::optional<T> finish(rt::JoinHandle<T>& handle) {
    if (!run_until([&] { return handle.finished(); })) return std::nullopt;
    auto outcome = handle.take();
    if (!outcome || !outcome->has_value()) return std::nullopt;
    return std::move(**outcome);
  }
  std::optional<usage::ServiceOutcome> serve(rt::CancelToken stop = {}) {
    auto handle = start(usage::usage_service(std::move(stop), deadline(), state()));
    return finish(handle);
  }

  // Declared first and so destroyed last: the io_context outlives the server, the port and the
  // other members.
  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  vq_test::HttpsServer server;
  std::shared_ptr<net::http::HttpPort> port;
  std::shared_ptr<const net::CloudEndpoints> endpoints;
};

TEST_F(SpeechHost, TheRequestCarriesTheSpeechSecretAndTheDeviceIdAndNothingElseOfOurs) {
  server.on("GET", "/v1/usage/self", reply(200));
  const auto out = serve();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->end, usage::ServiceEnd::answered);
  EXPECT_EQ(out->answer.kind, UsageAnswer::Kind::figure);

  const std::vector<vq_test::RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const vq_test::RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/usage/self");
  EXPECT_THAT(r.values("x-app-secret"), testing::ElementsAre("speech-secret"));
  EXPECT_THAT(r.values("x-device-id"), testing::ElementsAre(std::string(kDevice)));
  EXPECT_THAT(r.values("x-entitlement"), testing::IsEmpty());
  EXPECT_THAT(r.values("content-type"), testing::IsEmpty());
  // A GET without a body may leave the length out or give it as zero; both are accepted.
  EXPECT_THAT(r.values("content-length"), testing::AnyOf(testing::IsEmpty(), testing::ElementsAre("0")));
  EXPECT_EQ(r.body, "");
}

TEST_F(SpeechHost, AnswersGiveTheFigureUnauthorizedOrUnavailableAndOnlyTheOutcomeIsLogged) {
  struct Case {
    std::string path;
    Reply answer;
    UsageAnswer expected;
    std::string line;
  };
  Reply redirect = reply(302, "");
  redirect.headers = {{"Location", "/v1/usage/self?again"}};
  // A record padded to the cap is read; one byte more is not.
  const std::string padded = std::string(kRecord) + std::string(16384 - kRecord.size(), ' ');
  const std::string kLine = "INFO desktop_core::bridge::relay::usage: speech usage read outcome=";
  // The record is 52 bytes, so 16332 spaces bring it to exactly 16384, and trailing spaces are
  // still valid JSON. One more space makes 16385 and fails as too_large. Of the statuses, 401 and
  // 403 are unauthorized, while 204 is unavailable although it is a success code. The redirect is
  // not followed and counts as a transport failure, not as a status.
  const Case cases[] = {
      {"figure", reply(200), figure(), kLine + "figure"},
      {"at the cap", reply(200, padded), figure(), kLine + "figure"},
      {"over the cap", reply(200, padded + " "), UsageAnswer::unavailable(),
       kLine + "unavailable cause=body failure=too_large"},
      {"401", reply(401), UsageAnswer::unauthorized(), kLine + "unauthorized"},
      {"403", reply(403, "{}"), UsageAnswer::unauthorized(), kLine + "unauthorized"},
      {"500", reply(500), UsageAnswer::unavailable(), kLine + "unavailable cause=status"},
      {"204", reply(204, ""), UsageAnswer::unavailable(), kLine + "unavailable cause=status"},
      {"302", redirect, UsageAnswer::unavailable(), kLine + "unavailable cause=transport failure=redirect"},
      {"no record", reply(200, R"({"usedSeconds":"12"})"), UsageAnswer::unavailable(),
       kLine + "unavailable cause=not_a_record"},
  };
  for (const Case& c : cases) {
    // A host of its own for each row, reached by changing only the port in a copy of the
    // endpoints; the TLS port is shared.
    vq_test::HttpsServer host;
    host.on("GET", "/v1/usage/self", c.answer);
    auto e = std::make_shared<net::CloudEndpoints>(*endpoints);
    e->speech_port = host.port();
    vq_test::LogCapture logs;
    auto handle = start(usage::fetch_usage({port, e, std::string(kDevice), clock}, {}, deadline()));
    const std::optional<UsageAnswer> got = finish(handle);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->kind, c.expected.kind) << c.path;
    EXPECT_EQ(got->figure, c.expected.figure) << c.path;
    // Exactly one line per read, so an extra line with details of the request or answer would fail
    // the row.
    EXPECT_THAT(logs.lines(usage::kLogTarget), testing::ElementsAre(c.line)) << c.path;
  }
}

TEST_F(SpeechHost, ANetworkFailureOrHeadersThatCannotBeSentAreUnavailable) {
  {
    vq_test::LogCapture logs;
    auto e = std::make_shared<net::CloudEndpoints>(*endpoints);
    e->speech_port = 1;  // nothing listens
    auto handle = start(usage::fetch_usage({port, e, std::string(kDevice), clock}, {}, deadline()));
    const auto got = finish(handle);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->kind, UsageAnswer::Kind::unavailable);
    EXPECT_THAT(logs.lines(usage::kLogTarget),
                testing::ElementsAre("INFO desktop_core::bridge::relay::usage: speech usage read "
                                     "outcome=unavailable cause=transport failure=network"));
  }
  // The host would answer 200 here, so unavailable can only come from the line break in the device
  // id, which no header value can carry.
  server.on("GET", "/v1/usage/self", reply(200));
  auto handle = start(usage::fetch_usage({port, endpoints, "bad\ndevice", clock}, {}, deadline()));
  const auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, UsageAnswer::Kind::unavailable);
  EXPECT_TRUE(server.requests().empty()) << "nothing is sent without the identity headers";
}

TEST_F(SpeechHost, AnAnswerHeldPastTheDeadlineTimesOut) {
  Reply held = reply(200);
  held.hold_head = std::make_shared<vq_test::Hold>();
  server.on("GET", "/v1/usage/self", held);
  auto handle = start(usage::usage_service({}, deadline(), state()));
  // The request must be at the host before time moves, so that the deadline falls while an answer
  // is awaited.
  ASSERT_TRUE(run_until([&] { return held.hold_head->reached() == 1; }));
  clock->advance(5s - 1ms);
  ASSERT_TRUE(run_until([] { return true; }));
  EXPECT_FALSE(handle.finished()) << "not before the deadline";
  clock->advance(1ms);
  const auto out = finish(handle);
  // Released only after the service has ended, so the answer cannot race the deadline, and before
  // the assertions, so a failing one does not leave the host holding its reply.
  held.hold_head->release();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, usage::ServiceEnd::timed_out);
  EXPECT_EQ(out->answer.kind, UsageAnswer::Kind::unavailable);
}

TEST_F(SpeechHost, TheStopSignalComesFirst) {
  server.on("GET", "/v1/usage/self", reply(200));
  rt::CancelToken stop;
  // Cancelled before the service starts, with a host ready to answer: zero connections shows that
  // the stop is looked at before any fetch.
  stop.cancel();
  const auto before = serve(stop);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->end, usage::ServiceEnd::stopped);
  EXPECT_EQ(server.connections(), 0u) << "a service stopped before its first step fetches nothing";

  Reply held = reply(200);
  held.hold_head = std::make_shared<vq_test::Hold>();
  server.on("GET", "/v1/usage/self", held);
  rt::CancelToken later;
  auto handle = start(usage::usage_service(later, deadline(), state()));
  ASSERT_TRUE(run_until([&] { return held.hold_head->reached() == 1; }));
  // The service got its own copy of the token, and cancelling this one reaches it. The clock has
  // not moved, so the end cannot be a timeout.
  later.cancel();
  const auto out = finish(handle);
  held.hold_head->release();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->end, usage::ServiceEnd::stopped);
  // The host notices a closed connection on its own threads, so the test waits for the count to
  // fall instead of reading it once.
  EXPECT_TRUE(server.wait_open_at_most(0)) << "the dropped fetch closes its connection";
}

// Builds the whole bridge set on the fixture's loop, clock and port, so its reads reach the same
// loopback host. The endpoints are a parameter because a test leaves parts of them out.
struct BridgeUsage : SpeechHost {
  std::shared_ptr<bridge::bridges::Bridges> make_set(std::shared_ptr<const net::CloudEndpoints> with) {
    desktop_core::bridge::bridges::BridgeInputs in;
    in.runtime = io.get_executor();
    in.monotonic = clock;
    in.device_id = std::string(kDevice);
    in.endpoints = std::move(with);
    in.http = port;
    return bridge::bridges::Bridges::make(std::move(in));
  }
};

TEST_F(BridgeUsage, TheSetReadsTheUsageAsAServiceWhenTheSpeechServiceIsConfigured) {
  server.on("GET", "/v1/usage/self", reply(200));
  const auto set = make_set(endpoints);
  EXPECT_TRUE(set->can_read_usage());
  auto handle = start(set->read_usage(deadline()));
  const auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, UsageAnswer::Kind::figure);
  // The answer goes back before the service's last step, which leaves the gate.
  EXPECT_TRUE(run_until([&] { return set->scope()->gate().value().count == 0; }));

  // Each round empties one of the two and keeps the other: the set needs both the host and the
  // secret before it offers the read.
  for (const bool host : {false, true}) {
    auto e = std::make_shared<net::CloudEndpoints>(*endpoints);
    if (host) e->speech_host.clear();
    else e->speech_secret = {};
    EXPECT_FALSE(make_set(e)->can_read_usage()) << (host ? "no host" : "no secret");
  }
}

TEST_F(BridgeUsage, TheDrainDuringAReadStopsItAndAClosedGateRefusesTheNext) {
  Reply held = reply(200);
  held.hold_head = std::make_shared<vq_test::Hold>();
  server.on("GET", "/v1/usage/self", held);
  const auto set = make_set(endpoints);
  auto reading = start(set->read_usage(deadline()));
  // The drain has to meet a read already under way; the gate's count of 1 confirms that the
  // service has entered.
  ASSERT_TRUE(run_until([&] { return held.hold_head->reached() == 1; }));
  EXPECT_EQ(set->scope()->gate().value().count, 1u);

  auto draining = start(set->drain_bridge_services(1s));
  // The reply is still held at this point, so the read can end only because the drain stops it,
  // and it ends as unavailable instead of hanging.
  const auto got = finish(reading);
  const auto drained = finish(draining);
  held.hold_head->release();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, UsageAnswer::Kind::unavailable);
  ASSERT_TRUE(drained);
  EXPECT_FALSE(drained->timed_out);
  // No service is left inside and the gate is closed. It stays closed after the drain, which is
  // what turns the next read away.
  EXPECT_EQ(set->scope()->gate().value(), (bridge::scope::GateValue{0, true}));

  auto refused = start(set->read_usage(deadline()));
  const auto again = finish(refused);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, UsageAnswer::Kind::unavailable);
  // The one request is that of the first read, so the refusal came before anything was sent.
  EXPECT_EQ(server.requests().size(), 1u) << "a refused service sends nothing";
}

}  // namespace
