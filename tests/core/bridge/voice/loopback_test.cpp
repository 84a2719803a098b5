// The voice bridge against the loopback API host: one call of each kind as the host sees it, and the replies.

#include <algorithm>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/spawn.hpp"
#include "tests/core/bridge/voice/voice_fixture.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace vq_voice_test;
using testing::ElementsAre;
using testing::IsEmpty;

// Uses the real HTTPS port over TLS against a server on this machine, so waiting here goes by the
// steady clock and real I/O, not by scripted answers.
TEST_F(VoiceFixture, OneCallOfEachKindAsTheApiHostSeesIt) {
  vq_test::HttpsServer server;
  vq_test::Reply grant;
  grant.body = R"({"token":"vqe1.ab.cd.ef","expiresIn":3600})";
  server.on("POST", "/v1/entitlement", grant);
  vq_test::Reply ticket;
  ticket.body = R"({"ticket":"tk","ticketExpiresAt":5,"sessionExpiresAt":6})";
  server.on("POST", "/voice/ticket", ticket);
  vq_test::Reply catalog;
  catalog.body = R"({"access":"unavailable","voices":[],"ttsSpeedup":"on"})";
  server.on("GET", "/voice/catalog", catalog);
  vq_test::Reply preview;
  preview.headers = {{"Content-Type", "audio/mpeg"}};
  // The length is passed because the body ends in a zero byte. Without it the constructor would
  // stop there and keep 4 bytes, and the audio would not encode to SUQzAwA= as expected below.
  preview.body = std::string("ID3\x03\x00", 5);
  server.on("POST", "/voice/preview", preview);

  // Both hosts point at the one test server, so all four routes are recorded in the same place.
  endpoints->api_host = endpoints->speech_host = "127.0.0.1";
  endpoints->api_port = endpoints->speech_port = server.port();
  // The context trusts the test CA, so the handshake can accept the local server's certificate.
  auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
  ASSERT_TRUE(tls);
  auto port = desktop_core::net::https::make_port(*tls);
  start(port, port);
  const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
  // Polls the condition between 5 ms slices of I/O. `give_up` is fixed once, so both waits below
  // share one time budget. The condition is asked once more at the end, so work done in the last
  // slice still counts.
  const auto run_until = [&](auto done) {
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that ran out of work stays stopped, and without the restart run_for would
      // return at once.
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  // The grant first, so that the ticket and the catalogue find it in the cache.
  auto granted = rt::spawn(io.get_executor(), bridge::entitlement::acquire(service, clock->now() + 8s, false),
                           {"tests::voice", "acquire panicked"});
  ASSERT_TRUE(run_until([&] { return granted.finished(); }));

  deliver(voice::VoiceKind::ticket, request("voice-ticket-request", "t"));
  deliver(voice::VoiceKind::catalog, request("voice-catalog-request", "c"));
  deliver(voice::VoiceKind::preview, preview_request("p"));
  ASSERT_TRUE(run_until([&] {
    // The condition also does the collecting: it appends what the wire has so far, so the three
    // replies may arrive over several polls.
    for (std::string& text : wire.sent()) sent.push_back(std::move(text));
    return sent.size() == 3;
  }));
  std::vector<std::string> got = std::exchange(sent, {});
  // The three requests run side by side and may finish in any order. Sorted as text, the replies
  // stand as catalog, preview, ticket.
  std::sort(got.begin(), got.end());
  EXPECT_THAT(got, ElementsAre(
      R"({"type":"voice-catalog-response","id":"c","ok":true,"catalog":{"access":"unavailable","voices":[],"ttsSpeedup":"on"}})",
      R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"SUQzAwA="})",
      R"({"type":"voice-ticket-response","id":"t","ok":true,"ticket":"tk","ticketExpiresAt":5,"sessionExpiresAt":6})"));

  std::map<std::string, vq_test::RecordedRequest> seen;
  // Keyed by target, so the grant request is recorded too, but no row looks at it.
  for (const auto& r : server.requests()) seen[r.target] = r;
  const struct {
    std::string target;
    std::string method;
    std::string body;
    // The preview goes out without the entitlement header even though a grant is in the cache by
    // then.
    bool grant;
  } rows[] = {
      {"/voice/ticket", "POST", "", true},
      {"/voice/catalog", "GET", "", true},
      {"/voice/preview", "POST", R"({"voiceId":"studio:en-abcd","language":"en"})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    ASSERT_TRUE(seen.contains(row.target));
    const vq_test::RecordedRequest& r = seen[row.target];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.body, row.body);
    // Comparing the full list of values also catches a header sent twice, and for x-entitlement an
    // empty list means it was not sent.
    EXPECT_EQ(r.values("x-app-secret"), std::vector<std::string>{"api-secret"});
    EXPECT_EQ(r.values("x-device-id"), std::vector<std::string>{"device-1"});
    EXPECT_EQ(r.values("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(r.values("x-entitlement"),
              row.grant ? std::vector<std::string>{"vqe1.ab.cd.ef"} : std::vector<std::string>{});
  }
}

}  // namespace
