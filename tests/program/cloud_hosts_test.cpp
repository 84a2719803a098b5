// The cloud bridges through the configured program, whose API and speech hosts are the case's HTTPS host: the
// extension's requests reach the host through the real executable and their answers reach the worker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/core/bridge/translate/stream/stream_messages.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

// The entitlement route hands out this token, and the TTS test expects the same text back in the
// x-entitlement header, so both sides compare against one constant.
constexpr std::string_view kGrant = "vqe1.case.grant.token";

// Each message becomes a pair of worker arguments in the given order: two messages a and b give
// --send a --send b. An empty list gives no arguments, so that worker sends nothing.
std::vector<std::string> sending(std::vector<std::string> messages) {
  std::vector<std::string> args;
  for (auto& text : messages) args.insert(args.end(), {"--send", std::move(text)});
  return args;
}

// A configured program whose host grants cloud access; its worker sends `messages` once it runs.
struct Cloud {
  // The entitlement route is set here, before a launch can ask for it. The host pointer stays null
  // when the case offers no host, and the request lookups below dereference it unchecked, so a
  // test asserts it first.
  explicit Cloud(std::vector<std::string> messages)
      : c(vq_test::WorkerSetup::stand_in(sending(std::move(messages))), vq_test::ProgramBuild::configured) {
    host = c.https_host();
    if (host) {
      host->on("POST", "/v1/entitlement",
               vq_test::json_reply(200, R"({"token":")" + std::string(kGrant) + R"(","expiresIn":3600})"));
    }
  }

  // The grant is asked for with this machine's fingerprint, which a user's earlier start on a machine with a
  // network adapter leaves in config.json. The case's namespace has its loopback alone, so a first start (whose
  // worker sends nothing) is made and the fingerprint put there; the next start's worker is `next`.
  testing::AssertionResult installed_with_a_fingerprint(vq_test::WorkerSetup next) {
    // This replaces the worker made from the constructor's messages, so a test that calls this
    // method passes its messages in `next` and constructs Cloud with an empty list.
    c.set_worker(vq_test::WorkerSetup::stand_in());
    vq_test::ProgramRun& first = c.launch();
    if (!first.wait_for(kHello)) return testing::AssertionFailure() << first.err();
    // The program must have ended before its config is edited: it also stores settings at its
    // exit, which could overwrite the inserted line.
    if (auto ended = ends_cleanly(c, first); !ended) return ended;
    std::string document = vq_test::read_file(c.config_path());
    // The insertion below relies on this opening: index 2 is just past the brace and the newline,
    // so the fingerprint becomes the first member, and its trailing comma needs another member
    // after it.
    if (!document.starts_with("{\n")) return testing::AssertionFailure() << document;
    document.insert(2, "  \"fingerprintV1\": \"" + std::string(64, 'a') + "\",\n");
    vq_test::write_file(c.config_path(), document);
    // The backup gets the same text, so the two files agree on the fingerprint whichever of them
    // the next start reads.
    vq_test::write_file(c.config_path().string() + ".bak", document);
    c.set_worker(next);
    return testing::AssertionSuccess();
  }

  // The requests whose target, up to its query, is `path`.
  std::vector<vq_test::RecordedRequest> requests_to_path(std::string_view path) const {
    std::vector<vq_test::RecordedRequest> found;
    for (auto& request : host->requests()) {
      // For "/v1/listen?x=1" the find gives 10 and the first ten characters are compared. Without
      // a query it gives npos, and substr then takes the whole target.
      if (request.target.substr(0, request.target.find('?')) == path) found.push_back(request);
    }
    return found;
  }

  // Here the whole target has to match, query included: "/v1/translate" does not find a request
  // for "/v1/translate?q=1".
  std::vector<vq_test::RecordedRequest> requests_to(std::string_view path) const {
    std::vector<vq_test::RecordedRequest> found;
    for (auto& request : host->requests()) {
      if (request.target == path) found.push_back(request);
    }
    return found;
  }

  vq_test::ProgramCase c;
  vq_test::HttpsServer* host = nullptr;
};

TEST(CloudHosts, ATtsTokenRequestIsAnsweredWithTheApiHostsTokenUnderTheGrant) {
  Cloud cloud({});
  ASSERT_EQ(cloud.c.setup_error(), "");
  ASSERT_TRUE(cloud.host);
  ASSERT_TRUE(cloud.installed_with_a_fingerprint(
      vq_test::WorkerSetup::stand_in(sending({R"({"type":"tts-token-request","id":"t1"})"}))));
  // The route has to stand before the launch, because the worker sends its token request as soon
  // as it runs.
  cloud.host->on("POST", "/tts-token",
                 vq_test::json_reply(200, R"({"accessToken":"tts-token-1","expiresAt":1900000000000})"));
  vq_test::ProgramRun& app = cloud.c.launch();
  ASSERT_TRUE(vq_test::eventually([&] { return !control_messages_mentioning(cloud.c, "tts-token-response").empty(); }))
      << app.err();
  // The match is on the full text: the request's id comes back, and the host's integer expiry
  // reaches the worker written as a double, with ".0".
  EXPECT_THAT(control_messages_mentioning(cloud.c, "tts-token-response"),
              testing::ElementsAre(R"({"type":"tts-token-response","id":"t1","ok":true,"accessToken":"tts-token-1",)"
                                   R"("expiresAt":1900000000000.0})"));
  const auto sent = cloud.requests_to("/tts-token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].values("x-entitlement"), testing::ElementsAre(std::string(kGrant)));
  EXPECT_EQ(sent[0].server_name, "localhost");
  // Each host is sent its own secret.
  const auto grants = cloud.requests_to("/v1/entitlement");
  ASSERT_FALSE(grants.empty());
  // Asking for exactly one value keeps the inequality below from passing on a token request that
  // carried no secret.
  ASSERT_EQ(sent[0].values("x-app-secret").size(), 1u);
  EXPECT_NE(sent[0].values("x-app-secret"), grants[0].values("x-app-secret"));
  EXPECT_TRUE(ends_cleanly(cloud.c, app));
}

// The data frames the worker received on `channel`, in order.
std::vector<std::string> data_frames(const vq_test::ProgramCase& c, std::uint32_t channel) {
  std::vector<std::string> payloads;
  std::istringstream record(vq_test::read_file(c.worker_record()));
  // The space after the channel number keeps channel 1 from also matching the lines of channel 12.
  const std::string prefix = "frame " + std::to_string(channel) + " 2 ";
  for (std::string line; std::getline(record, line);) {
    if (!line.starts_with(prefix)) continue;
    std::string payload;
    // The payload is written as two hex digits a byte: "6869" gives "hi". The bound reads whole
    // pairs alone, and a line with nothing after the prefix still counts, as an empty payload.
    for (std::size_t at = prefix.size(); at + 1 < line.size(); at += 2) {
      payload.push_back(static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16)));
    }
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

TEST(CloudHosts, AGrantedRelayCarriesTheWorkersFramesToTheSpeechHostAndItsAnswersBack) {
  constexpr std::string_view kNonce = "123e4567-e89b-12d3-a456-426614174000";
  Cloud cloud({});
  ASSERT_EQ(cloud.c.setup_error(), "");
  ASSERT_TRUE(cloud.host);
  vq_test::Reply listen;
  // The host echoes what it receives, so the frames found in the worker's record have made the
  // whole way out and back.
  listen.websocket_echo = true;
  cloud.host->on("GET", "/v1/listen", listen);
  ASSERT_TRUE(cloud.installed_with_a_fingerprint(vq_test::WorkerSetup::stand_in(
      {"--send",
       R"({"type":"relay-open-request","reqId":"r1","sessionNonce":")" + std::string(kNonce) +
           R"(","direction":"in"})",
       "--relay-wait-ready", "--relay-data", "first frame", "--relay-data", "second frame"})));
  // The worker sends once the host says the relay is open ({"t":"ready"}): frames before it are dropped.
  vq_test::ProgramRun& app = cloud.c.launch();
  // Each call reads the messages afresh, which lets the wait below see a grant that arrives later.
  const auto grants = [&] { return control_messages_mentioning(cloud.c, "relay-open-grant"); };
  ASSERT_TRUE(vq_test::eventually([&] { return !grants().empty(); })) << app.err();
  const std::string grant = grants()[0];
  const auto at = grant.find(R"("channel":)");
  ASSERT_NE(at, std::string::npos) << grant;
  // The key with its quotes and colon is 10 characters long, so the number starts at at + 10;
  // stoul stops at the first character that is not a digit.
  const auto channel = static_cast<std::uint32_t>(std::stoul(grant.substr(at + 10)));
  // The wait accepts two or more frames; the exact list below then fails on a surplus or a changed
  // order.
  ASSERT_TRUE(vq_test::eventually([&] { return data_frames(cloud.c, channel).size() >= 2; })) << app.err();
  EXPECT_THAT(data_frames(cloud.c, channel), testing::ElementsAre("first frame", "second frame"));

  const auto upgrades = cloud.requests_to_path("/v1/listen");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_THAT(upgrades[0].values("x-session-nonce"), testing::ElementsAre(std::string(kNonce)));
  EXPECT_THAT(upgrades[0].values("x-direction"), testing::ElementsAre("in"));
  const auto asked = cloud.requests_to("/v1/entitlement");
  ASSERT_FALSE(asked.empty());
  // The relay must carry the same secret as the entitlement request, whereas the token test
  // requires a different one for /tts-token.
  EXPECT_EQ(upgrades[0].values("x-app-secret"), asked[0].values("x-app-secret")) << "the speech host's secret";
  EXPECT_TRUE(ends_cleanly(cloud.c, app));
}

TEST(CloudHosts, ATranslateFetchStreamsTheApiHostsBodyToTheWorker) {
  const std::string body(40000, 't');
  // The message goes straight to the constructor: this test puts no fingerprint in place, so the
  // program's first start is the one whose worker sends it.
  Cloud cloud({R"({"type":"translate-fetch-request","id":"f1","url":"https://localhost/v1/translate?q=1",)"
               R"("method":"GET"})"});
  ASSERT_EQ(cloud.c.setup_error(), "");
  ASSERT_TRUE(cloud.host);
  vq_test::Reply streamed = vq_test::json_reply(200, body);
  streamed.framing = vq_test::Reply::Framing::chunked;
  streamed.pieces = {100, 30000};
  cloud.host->on("GET", "/v1/translate", streamed);
  vq_test::ProgramRun& app = cloud.c.launch();
  const auto stream = [&] { return control_messages_mentioning(cloud.c, R"("id":"f1")"); };
  // Waiting until the last message is the end marker makes the list read afterwards a finished
  // stream, not one caught halfway.
  ASSERT_TRUE(vq_test::eventually([&] {
    const auto texts = stream();
    return !texts.empty() && vq_translate_test::brief(texts.back()) == "f1 end";
  })) << app.err();
  const auto texts = stream();
  // Four messages are the least: the headers, two chunks and the end.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(vq_translate_test::brief(texts.front()).substr(0, 14), "f1 headers 200");
  // The first and last messages are left out, being the headers and the end. With five messages, i
  // runs from 1 to 3.
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) {
    EXPECT_THAT(vq_translate_test::brief(texts[i]), testing::StartsWith("f1 chunk "));
  }
  // Comparing to a bool keeps a mismatch from printing two bodies of 40,000 characters.
  EXPECT_TRUE(vq_translate_test::body_of(texts) == body) << "the body arrives whole, in order";
  ASSERT_EQ(cloud.requests_to("/v1/translate?q=1").size(), 1u);
  EXPECT_TRUE(ends_cleanly(cloud.c, app));
}

}  // namespace
}  // namespace program_suite
