// tts-token-request through a transport's dispatcher: the intake's limits, the answers and their reply codes,
// the Date correction, the one retry after a refused grant, and the deadlines on the virtual clock.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/bridge/tts/tts_fixture.hpp"

namespace {

using namespace vq_tts_test;
using testing::ElementsAre;
using testing::IsEmpty;

// expires_at is pasted in as raw JSON, so a caller can pass a number in any notation, a quoted
// string or null.
std::string token_body(std::string_view token, std::string_view expires_at) {
  return R"({"accessToken":")" + std::string(token) + R"(","expiresAt":)" + std::string(expires_at) + "}";
}

struct TokenBridge : TtsFixture {
  // A second transport on a fresh grant service and bridge, so that no grant is cached for it.
  std::unique_ptr<vq_bridge_test::Link> without_cached_grant() {
    // The new bridge is built with the service, so the service is replaced first. Callers set
    // grant_delay or grants_fail before they call this, so that the setting holds from the new
    // service's first ask.
    service = bridge::entitlement::EntitlementService::make({port, scope, identity, wall, clock, endpoints});
    bridge_ = std::make_shared<tts::TtsBridge>(
        std::make_shared<const tts::TtsShared>(tts::TtsShared{"device-1", port, service, wall, clock, endpoints}));
    auto other = std::make_unique<vq_bridge_test::Link>(io, clock);
    attach(*other);
    return other;
  }
};

TEST_F(TokenBridge, TheIntakeDropsWhatItMayNotTake) {
  port->script(answer(200, token_body("t", "1")), 60s);  // every admitted request waits
  for (int i = 0; i < 4; ++i) port->script(answer(200, token_body("t", "1")), 60s);
  std::string three_byte;
  // 43 characters of three bytes are 129 bytes, so the limit of 128 counts bytes and not
  // characters. This id adds no line of its own below, because the line for b throttles it.
  for (int i = 0; i < 43; ++i) three_byte += "\xE2\x82\xAC";
  ask(std::string(128, 'a'));
  ask(std::string(129, 'b'));
  ask(three_byte);
  ask(std::string(128, 'a'));
  // With the first a still waiting, c, d and e fill the four places; the second a was a duplicate
  // and took none.
  ask("c");
  ask("d");
  ask("e");
  ask("f");  // the fifth
  wire.deliver(R"({"type":"tts-token-request"})");
  settle();
  EXPECT_THAT(logs.lines("desktop_core::bridge::tts"),
              ElementsAre(warn("tts token request with an over-long id dropped"),
                          warn("duplicate tts token request id dropped"),
                          warn("tts token request dropped: too many in flight"),
                          warn("invalid tts-token-request dropped")));
  EXPECT_THAT(replies(), IsEmpty());
  EXPECT_EQ(api_sent().size(), 4u);
}

TEST_F(TokenBridge, TheFifthIdIsTakenOnceOneOfFourIsAnsweredAndTheLimitsArePerTransport) {
  // a gets the one answer that comes soon. The first e finds four places taken and is dropped
  // without a reply and without using up a script, so the 500 scripted later goes to the second e.
  port->script(answer(404), 1s);
  for (int i = 0; i < 3; ++i) port->script(answer(200, token_body("t", "1")), 60s);
  for (const char* id : {"a", "b", "c", "d", "e"}) ask(id);
  advance(1s);
  EXPECT_THAT(replies(), ElementsAre(error_reply("a", "http_404")));
  port->script(answer(500));
  ask("e");
  EXPECT_THAT(replies(), ElementsAre(error_reply("e", "http_500")));

  vq_bridge_test::Link second{io, clock};
  attach(second);
  for (int i = 0; i < 4; ++i) port->script(answer(200, token_body("t", "1")), 60s);
  // b, c and d still wait on the first transport under the same ids, so ids are kept apart per
  // transport too. The nine requests are 4, then e, then these 4.
  for (const char* id : {"a", "b", "c", "d"}) ask(id, &second);
  EXPECT_EQ(api_sent().size(), 9u) << "four more on the new transport";
  EXPECT_THAT(logs.lines("desktop_core::bridge::tts"), ElementsAre(warn("tts token request dropped: too many in flight")));
}

TEST_F(TokenBridge, EachAnswerGivesItsReply) {
  // The length of the frame is subtracted from 16385, so the body is well formed and its size
  // alone gives bad_response.
  const std::string big = token_body(std::string(16385 - token_body("", "1").size(), 'k'), "1");
  const std::string date = http_date(kWallStart - 10'000);  // 10 s behind the receive time
  // The correction adds the life left by the server's clock to the receive time: with the Date at
  // 1799999990000 and expiresAt at 1799999993000, 3000 ms are left, so the reply says
  // 1800000003000.0. It applies from just after the Date up to 3600000 ms after it. At the Date,
  // before it, a millisecond beyond the hour or without a Date, expiresAt keeps its value.
  const double server = kWallStart - 10'000;
  // Cast to an integer first, because std::to_string of a double would add six decimals.
  const auto at = [&](double offset) { return std::to_string(static_cast<std::uint64_t>(server + offset)); };
  const struct {
    const char* name;
    vq_test::FakeOutcome outcome;
    std::string reply;
  } rows[] = {
      {"an integer expiresAt without Date", answer(200, token_body("tok", "1800000005000")),
       token_reply("x", "tok", "1800000005000.0")},
      {"3 s after a Date 10 s behind", answer(200, token_body("tok", at(3000)), {{"date", date}}),
       token_reply("x", "tok", std::to_string(kWallStart + 3000) + ".0")},
      {"exactly an hour after the Date", answer(200, token_body("tok", at(3'600'000)), {{"date", date}}),
       token_reply("x", "tok", std::to_string(kWallStart + 3'600'000) + ".0")},
      {"an hour and a millisecond", answer(200, token_body("tok", at(3'600'001)), {{"date", date}}),
       token_reply("x", "tok", at(3'600'001) + ".0")},
      {"at the Date", answer(200, token_body("tok", at(0)), {{"date", date}}), token_reply("x", "tok", at(0) + ".0")},
      {"before the Date", answer(200, token_body("tok", at(-1)), {{"date", date}}),
       token_reply("x", "tok", at(-1) + ".0")},
      {"a byte order mark and spaces", answer(200, "\xEF\xBB\xBF  " + token_body("tok", "2.5")),
       token_reply("x", "tok", "2.5")},
      {"an escape in the token", answer(200, token_body("a\\u0041", "1")), error_reply("x", "bad_response")},
      {"an empty token", answer(200, token_body("", "1")), error_reply("x", "bad_response")},
      {"expiresAt a string", answer(200, token_body("t", "\"1\"")), error_reply("x", "bad_response")},
      {"expiresAt null", answer(200, token_body("t", "null")), error_reply("x", "bad_response")},
      {"a body of 16385 bytes", answer(200, big), error_reply("x", "bad_response")},
      {"a body read that fails", vq_test::FakeAnswer{200, {}, {vq_test::FakeBodyStep::fail(http::HttpFailure::network)}, {}},
       error_reply("x", "bad_response")},
      {"404", answer(404), error_reply("x", "http_404")},
      {"500", answer(500), error_reply("x", "http_500")},
      {"201", answer(201, token_body("t", "1")), error_reply("x", "http_201")},
      {"204", answer(204), error_reply("x", "http_204")},
      {"302", answer(302), error_reply("x", "network")},
      {"a network failure", http::HttpFailure::network, error_reply("x", "network")},
      {"403 with Expired", answer(403, "", {{"x-entitlement-status", "Expired"}}), error_reply("x", "http_403")},
      {"403 with two statuses",
       answer(403, "", {{"x-entitlement-status", "expired"}, {"x-entitlement-status", "expired"}}),
       error_reply("x", "http_403")},
  };
  ASSERT_EQ(big.size(), 16385u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The count before and after shows that one request went out for the row, also for the two 403
    // rows whose status header does not count as a refusal.
    const std::size_t before = api_sent().size();
    port->script(row.outcome);
    ask("x");
    EXPECT_THAT(replies(), ElementsAre(row.reply));
    EXPECT_EQ(api_sent().size(), before + 1) << "no retry";
  }
  const Sent first = api_sent().at(0);
  EXPECT_EQ(first.path, "/tts-token");
  EXPECT_EQ(first.body, "{}");
  EXPECT_EQ(first.grant, std::optional<std::string>("vqe1.one.a.b"));
}

TEST_F(TokenBridge, OnlyA200BodyIsRead) {
  // These are well-formed token bodies under other statuses, so the read count of 0 shows that the
  // status alone decides and the body is left untouched.
  for (std::uint16_t status : {201, 204, 404}) {
    port->script(answer(status, token_body("t", "1")));
    ask("x");
  }
  EXPECT_EQ(port->api.reads(), 0u);
}

TEST_F(TokenBridge, ARefusedGrantIsDroppedAndTheRequestSentOnceMoreWithAFreshOne) {
  const auto expired = answer(403, "", {{"x-entitlement-status", "expired"}});
  port->script(expired);
  port->script(answer(200, token_body("fresh", "7")));
  ask("a");
  EXPECT_THAT(replies(), ElementsAre(token_reply("a", "fresh", "7.0")));
  port->script(expired);  // the retry's own refusal is the reply
  port->script(answer(403, "", {{"x-entitlement-status", "invalid"}}));
  ask("b");
  EXPECT_THAT(replies(), ElementsAre(error_reply("b", "http_403")));
  // a sends with one, is refused and sends again with two; b starts from the cached two. The
  // fourth grant is not compared: the port repeats its last grant, so the text could not show a
  // renewal.
  const std::vector<Sent> sent = api_sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].grant, std::optional<std::string>("vqe1.one.a.b"));
  EXPECT_EQ(sent[1].grant, std::optional<std::string>("vqe1.two.a.b"));
  EXPECT_EQ(sent[2].grant, std::optional<std::string>("vqe1.two.a.b"));
}

TEST_F(TokenBridge, NoRetryWithUnderASecondLeft) {
  port->grant_delay = 2500ms;  // the grant comes at 2.5 s, the refusal at 7.1 s
  auto second = without_cached_grant();
  // 2.5 s + 4.6 s = 7.1 s leaves 0.9 s of the 8 s deadline, too little for a second attempt.
  port->script(answer(403, "", {{"x-entitlement-status", "expired"}}), 4600ms);
  ask("a", second.get());
  // The clock moves in two steps because the 4.6 s count from the moment the request is sent,
  // which happens once the grant is in.
  advance(2500ms);
  advance(4600ms);
  EXPECT_THAT(replies(*second), ElementsAre(error_reply("a", "http_403")));
  ASSERT_EQ(api_sent().size(), 1u);
  // Rules out the other cause of a missing retry, an attempt that carried no grant.
  EXPECT_TRUE(api_sent()[0].grant.has_value());
}

TEST_F(TokenBridge, AnAttemptWithoutAGrantIsNotRetried) {
  port->grants_fail = true;
  auto second = without_cached_grant();
  // The status header says expired, but no grant was sent, so there is none to replace and the 403
  // is the reply.
  port->script(answer(403, "", {{"x-entitlement-status", "expired"}}));
  ask("a", second.get());
  EXPECT_THAT(replies(*second), ElementsAre(error_reply("a", "http_403")));
  const std::vector<Sent> sent = api_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].grant, std::nullopt);
}

TEST_F(TokenBridge, TheDeadlineBoundsTheWholeRequest) {
  // No grant within its 3 s wait; the answer would come at 9 s.
  port->grant_delay = 10s;
  auto second = without_cached_grant();
  // The answer is due at 3 s + 6 s = 9 s. The checks step to 7.999 s, where nothing is sent, and
  // to 8 s, where the deadline counted from the request answers.
  port->script(answer(200, token_body("late", "1")), 6s);
  ask("a", second.get());
  advance(3s);
  ASSERT_EQ(api_sent().size(), 1u) << "sent without a grant once the wait gave up";
  advance(4999ms);
  EXPECT_THAT(replies(*second), IsEmpty());
  advance(1ms);
  EXPECT_THAT(replies(*second), ElementsAre(error_reply("a", "deadline")));
  EXPECT_EQ(port->api.reads(), 0u) << "the late answer is never read";
}

TEST_F(TokenBridge, ABodyStillBeingReadAtTheDeadlineGivesDeadline) {
  port->grant_delay = 10s;
  auto second = without_cached_grant();
  port->script(vq_test::FakeAnswer{200, {}, {vq_test::FakeBodyStep::hold()}, {}}, 4500ms);  // headers at 7.5 s
  ask("a", second.get());
  advance(7500ms);
  EXPECT_THAT(replies(*second), IsEmpty());
  advance(500ms);
  EXPECT_THAT(replies(*second), ElementsAre(error_reply("a", "deadline")));
}

TEST_F(TokenBridge, ATokenAtOrAfterTheDeadlineIsNotSent) {
  // A deadline equal to now is already over, and so is one a millisecond ago.
  for (const rt::Duration late : {rt::Duration::zero(), rt::Duration(1ms)}) {
    auto pool_of_one = bridge::SlotPool::make(1);
    bridge::PendingRequests pending;
    // form keeps a pointer to unbuilt, so both are static and outlive the slots made from them.
    static desktop_core::bridge::intake::ThrottledLine unbuilt{
        {desktop_core::log::Level::WARN, "t", __FILE__, __LINE__}, "x"};
    static const desktop_core::bridge::intake::ReplyForm form{"tts-token-response", "bad_response", "network", &unbuilt};
    desktop_core::bridge::intake::ReplySlot slot(wire.transport, link, *pending.insert("a"), *pool_of_one->try_take(),
                                                 form, clock);
    tts::TokenOutcome token{tts::TokenOutcome::Kind::token, desktop_core::util::secret::SecretBytes(std::string_view("t")),
                            1, 0};
    // Called directly with a good token, so the passed deadline is what turns the reply into an
    // error.
    tts::finish_token_request(std::move(token), clock->now() - late, *clock, slot);
    EXPECT_THAT(replies(), ElementsAre(error_reply("a", "deadline")));
  }
}

TEST_F(TokenBridge, AnEndedLinkSendsNothingAndFreesTheRequest) {
  port->script(answer(200, token_body("t", "1")), 2s);
  ask("a");
  // The answer falls due at 2 s, after the close, so it finds a link on which nothing more may be
  // written.
  wire.transport->hard_close();
  settle();
  advance(2s);
  EXPECT_THAT(replies(), IsEmpty());
}

TEST_F(TokenBridge, ASecondAttachOfOneTransportIsIgnored) {
  // Calls the bridge and not the fixture's attach, which would make a second link. If the second
  // registration took effect, a would be answered twice.
  bridge_->attach(wire.transport, link, scope);
  EXPECT_THAT(logs.lines("desktop_core::bridge::tts"),
              ElementsAre(warn("tts bridge attached twice to one transport; ignored")));
  port->script(answer(404));
  ask("a");
  EXPECT_THAT(replies(), ElementsAre(error_reply("a", "http_404"))) << "the first attachment stays, and answers once";
}

TEST_F(TokenBridge, APanicAnswersNetwork) {
  // The port throws for the API host but still serves grants, so the exception comes out of the
  // token request's own send. The request must end in a reply all the same, or the worker would be
  // left waiting.
  port->panics = true;
  ask("a");
  EXPECT_THAT(replies(), ElementsAre(error_reply("a", "network")));
}

}  // namespace
