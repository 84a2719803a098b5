// The voice bridge: its intake limits, its calls over the fake port and the virtual clock, the grant handling of
// each kind, the mapping of every answer to its reply, and the end of a transport mid-request.

#include "core/bridge/voice/voice_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/intake/request_task.hpp"
#include "core/rt/spawn.hpp"
#include "tests/core/bridge/voice/voice_fixture.hpp"

namespace {

using namespace vq_voice_test;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = voice::VoiceKind;
using vq_test::FakeAnswer;
using vq_test::FakeBodyStep;

constexpr std::string_view kTicket = "voice-ticket-request";
constexpr std::string_view kCatalog = "voice-catalog-request";
constexpr std::string_view kTicketReply = "voice-ticket-response";
constexpr std::string_view kCatalogReply = "voice-catalog-response";
constexpr std::string_view kPreviewReply = "voice-preview-response";
const std::string kGood = R"({"ticket":"tk","ticketExpiresAt":5,"sessionExpiresAt":6})";
// Has no ttsSpeedup. The identity row below expects the same fields back, with none added.
const std::string kGoodCatalog = R"({"access":"available","voices":[{"id":"studio:en-abcd","vendor":"v","name":"n","gender":"female","language":"en","default":true}]})";

// The expected text of a warning that was not throttled, as suppressed=0 says.
std::string line(std::string_view message) {
  return "WARN desktop_core::bridge::voice: " + std::string(message) + " suppressed=0";
}

// Gives the first value under exactly this name, case included, or none, so a test can tell a
// missing header from an empty one.
std::optional<std::string> header(const vq_test::FakeHttpPort::Call& call, std::string_view name) {
  for (const auto& [n, v] : call.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// An answer whose headers arrive but whose body never ends, so a request that reads it stays in
// flight until its time limit or the end of its transport. The audio type lets a preview get as
// far as the body.
FakeAnswer held(std::uint16_t status = 200) { return {status, {{"content-type", "audio/mpeg"}}, {FakeBodyStep::hold()}, {}}; }

struct VoiceBridge : VoiceFixture {};

// The second attach to the same transport only logs a line. One request then makes one call and
// gets one reply, so the routes were not doubled.
TEST_F(VoiceBridge, AttachRoutesTheThreeKindsOnce) {
  start();
  voice::VoiceBridge bridge(shared);
  bridge.attach(link, wire.transport);
  bridge.attach(link, wire.transport);
  EXPECT_THAT(voice_lines(), ElementsAre(line("voice bridge attached twice to one transport; ignored")));
  api->script(answer(404, ""));
  wire.deliver(preview_request("p"));
  EXPECT_THAT(replies_after(clock->now()), ElementsAre(error_reply(kPreviewReply, "p", "http_404")));
  EXPECT_EQ(api->fake.calls().size(), 1u) << "one route per kind";
}

// An id of 128 characters is taken and one of 129 is dropped, before the rest of the frame is
// looked at. Neither dropped frame gets a reply.
TEST_F(VoiceBridge, IdsAreCheckedBeforeTheFrame) {
  start();
  // Two answers are held although one request is taken. A second request let through by mistake
  // would hang as well and show up in the in-flight count.
  for (int i = 0; i < 2; ++i) api->script(held());
  deliver(Kind::preview, preview_request(std::string(128, 'a')));
  EXPECT_EQ(in_flight(), 1u);
  // Over-long and otherwise invalid (no voiceId): the id decides first.
  deliver(Kind::preview, request("voice-preview-request", std::string(129, 'b')));
  deliver(Kind::catalog, request(kTicket, "t"));  // a ticket request on the catalogue's route
  EXPECT_THAT(voice_lines(), ElementsAre(line("voice request with an over-long id dropped"),
                                        line("invalid voice request dropped")));
  EXPECT_EQ(in_flight(), 1u);
  EXPECT_THAT(replies(), IsEmpty());
}

// An id is pending per kind, so a ticket and a catalogue request may both use "x" while a second
// ticket request with it is dropped.
TEST_F(VoiceBridge, OneIdIsPendingOncePerKind) {
  start();
  // The 2 s delay keeps the first ticket request pending while the duplicate arrives. The
  // catalogue's body is held, so the first reply to come is the ticket's alone.
  api->script(answer(500, ""), 2s);
  deliver(Kind::ticket, request(kTicket, "x"));
  api->script(held(404));
  deliver(Kind::catalog, request(kCatalog, "x"));
  EXPECT_EQ(in_flight(), 2u) << "the catalogue request with the ticket's id is taken";
  deliver(Kind::ticket, request(kTicket, "x"));
  EXPECT_THAT(voice_lines(), ElementsAre(line("duplicate voice request id dropped")));
  EXPECT_THAT(replies_after(clock->now()), ElementsAre(error_reply(kTicketReply, "x", "http_500")));
  // The reply has freed the id, so the same request is now taken and answered.
  api->script(answer(500, ""));
  deliver(Kind::ticket, request(kTicket, "x"));
  EXPECT_THAT(replies(), ElementsAre(error_reply(kTicketReply, "x", "http_500")));
}

TEST_F(VoiceBridge, ASeventhRequestIsDroppedAndItsIdComesBackAtOnce) {
  start();
  // The first of the six requests ends after 1 s and the other five hang, so exactly one slot
  // comes free when the clock moves.
  api->script(answer(500, ""), 1s);
  for (int i = 1; i < 6; ++i) api->script(held());
  for (int i = 0; i < 6; ++i) deliver(Kind::preview, preview_request("p" + std::to_string(i)));
  deliver(Kind::preview, preview_request("seventh"));
  EXPECT_THAT(voice_lines(), ElementsAre(line("voice request dropped: too many in flight")));
  EXPECT_EQ(in_flight(), 6u);
  EXPECT_THAT(replies(), IsEmpty());
  EXPECT_THAT(replies_after(clock->now()), ElementsAre(error_reply(kPreviewReply, "p0", "http_500")));
  api->script(answer(500, ""));
  // The same id again, now with a free slot. Had the dropped request left its id pending, this one
  // would be dropped as a duplicate.
  deliver(Kind::preview, preview_request("seventh"));
  EXPECT_THAT(replies(), ElementsAre(error_reply(kPreviewReply, "seventh", "http_500")));
}

// An error status gives the reply its code in a fixed order: a single, exactly spelled
// x-entitlement-status, then a valid error code in the body, then http_ and the status. Two status
// headers, or "Expired" with a capital, fall through to the next step. Other 2xx statuses are
// treated the same way, so 201 with a good catalogue still fails as http_201, while a redirect is
// reported as network.
TEST_F(VoiceBridge, AnswersBecomeReplies) {
  start();
  const auto code = [](std::string_view c) { return R"({"error":")" + std::string(c) + "\"}"; };
  // The body is a good catalogue in plain text, so only the content-encoding header can be the
  // reason for the refusal.
  const FakeAnswer gzip{200, {{"content-encoding", "gzip"}}, {FakeBodyStep::data(kGoodCatalog)}, {}};
  const struct {
    const char* name;
    Kind kind;
    vq_test::FakeOutcome outcome;
    std::string reply;  // the error code, or the whole reply after "ok":true,
  } rows[] = {
      {"catalogue 403 invalid", Kind::catalog, answer(403, "", {{"x-entitlement-status", "invalid"}}),
       "entitlement_invalid"},
      {"preview 403 invalid", Kind::preview, answer(403, "", {{"x-entitlement-status", "invalid"}}),
       "entitlement_invalid"},
      {"two status headers", Kind::ticket,
       answer(403, code("no_seat"), {{"x-entitlement-status", "expired"}, {"x-entitlement-status", "expired"}}),
       "no_seat"},
      {"Expired", Kind::ticket, answer(403, "", {{"x-entitlement-status", "Expired"}}), "http_403"},
      {"500 with a code", Kind::catalog, answer(500, code("quota_exceeded")), "quota_exceeded"},
      {"500 upper case", Kind::catalog, answer(500, code("Quota")), "http_500"},
      {"500 hyphen", Kind::catalog, answer(500, code("quota-exceeded")), "http_500"},
      {"500 not JSON", Kind::catalog, answer(500, "<html>"), "http_500"},
      {"302", Kind::catalog, answer(302, "", {{"location", "https://elsewhere/"}}), "network"},
      {"201", Kind::catalog, answer(201, kGoodCatalog), "http_201"},
      {"204 with a code", Kind::preview, answer(204, code("gone")), "gone"},
      {"audio in upper case", Kind::preview, answer(200, "ID3", {{"content-type", "AUDIO/MPEG"}}),
       R"("audioBase64":"SUQz"})"},
      {"application/json", Kind::preview, answer(200, "ID3", {{"content-type", "application/json"}}), "bad_response"},
      {"no content type", Kind::preview, answer(200, "ID3"), "bad_response"},
      {"an empty body", Kind::preview, answer(200, "", {{"content-type", "audio/mpeg"}}), "bad_response"},
      {"gzip", Kind::catalog, gzip, "bad_response"},
      {"identity", Kind::catalog, answer(200, kGoodCatalog, {{"content-encoding", "identity"}}),
       R"("catalog":{"access":"available","voices":[{"id":"studio:en-abcd","vendor":"v","name":"n","gender":"female","language":"en","default":true}]}})"},
      {"a refused catalogue", Kind::catalog, answer(200, R"({"access":"Available","voices":[]})"), "bad_response"},
      {"a ticket", Kind::ticket, answer(200, kGood), R"("ticket":"tk","ticketExpiresAt":5,"sessionExpiresAt":6})"},
      {"a refused ticket", Kind::ticket, answer(200, R"({"ticket":"tk"})"), "bad_response"},
      {"a network failure", Kind::ticket, http::HttpFailure::network, "network"},
      {"a catalogue over its cap", Kind::catalog, answer(200, std::string(262145, ' ')), "bad_response"},
  };
  // Both arrays are indexed by the numeric value of VoiceKind, so their order has to stay ticket,
  // catalogue, preview.
  constexpr std::string_view kTypes[] = {kTicket, kCatalog, "voice-preview-request"};
  constexpr std::string_view kReplies[] = {kTicketReply, kCatalogReply, kPreviewReply};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "r" + std::to_string(n++);
    const std::size_t reads = api->fake.reads();
    api->script(row.outcome);
    const auto kind = static_cast<std::size_t>(row.kind);
    deliver(row.kind, row.kind == Kind::preview ? preview_request(id) : request(kTypes[kind], id));
    const std::string type(kReplies[kind]);
    // A leading quote marks a success row, whose text completes the reply object. Anything else is
    // an error code, which has no quote in front.
    const std::string expected = row.reply.starts_with("\"")
                                     ? R"({"type":")" + type + R"(","id":")" + id + R"(","ok":true,)" + row.reply
                                     : error_reply(type, id, row.reply);
    EXPECT_THAT(replies_after(clock->now()), ElementsAre(expected));
    if (std::string_view(row.name) == "gzip") {
      // The refusal comes from the headers alone, so the read count is the same as before the
      // request.
      EXPECT_EQ(api->fake.reads(), reads) << "the body is not read";
    }
  }
}

// A ticket refused as expired is tried once more with a newly forced grant, if the refusal comes
// early enough. At 2.8 s + 4.7 s = 7.5 s it comes too late, and the refusal itself becomes the
// reply.
TEST_F(VoiceBridge, ARefusedGrantGivesTheTicketOneMoreTry) {
  // The first grant comes after `grant_after`, the refusal `refused_after` later: 3 s and 7.5 s in.
  const struct {
    const char* name;
    rt::Duration grant_after;
    rt::Duration refused_after;
    std::vector<std::string> grants_sent;
  } rows[] = {
      {"at 3 s: a forced grant and one more try", 0s, 3s, {"vqe1.a.b.c", "vqe1.d.e.f"}},
      {"at 7.5 s: no time left for another", 2800ms, 4700ms, {"vqe1.a.b.c"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    grants->script(grant_answer("vqe1.a.b.c"), row.grant_after);
    grants->script(grant_answer("vqe1.d.e.f"));
    // Taken before start, which sends the prefetch, so the grant's delay and the refusal's delay
    // add up from this instant.
    const rt::Instant from = clock->now();
    start();
    const FakeAnswer expired = answer(403, "", {{"x-entitlement-status", "expired"}});
    api->script(expired, row.refused_after);
    // The second refusal has no delay. The first row therefore still ends at 3 s, and a reply
    // instead of a third call shows that the retry happens once.
    api->script(expired);
    deliver(Kind::ticket, request(kTicket, "t"));
    rt::Duration took{};
    EXPECT_THAT(replies_after(from, &took), ElementsAre(error_reply(kTicketReply, "t", "entitlement_expired")));
    EXPECT_EQ(took, row.grant_after + row.refused_after);
    std::vector<std::string> sent_grants;
    // A call without a grant shows as "-" and is not skipped, so the list keeps the number and the
    // order of the calls.
    for (const auto& call : api->fake.calls()) sent_grants.push_back(header(call, "x-entitlement").value_or("-"));
    EXPECT_EQ(sent_grants, row.grants_sent);
    EXPECT_EQ(grants->fake.calls().size(), row.grants_sent.size()) << "the prefetch, then the forced request";
    // Fresh ports for the next row: the late row leaves its second grant and second refusal
    // unused, and the call counts have to start from zero. The next start picks the new ports up.
    api = std::make_shared<DelayedPort>(clock);
    grants = std::make_shared<DelayedPort>(clock);
  }
}

// With no grant sent there is nothing to renew, so the refusal is passed on after a single call.
TEST_F(VoiceBridge, ATicketSentWithoutAGrantIsNotTriedAgain) {
  start();  // the grant port answers nothing: no grant
  api->script(answer(403, "", {{"x-entitlement-status", "expired"}}));
  deliver(Kind::ticket, request(kTicket, "t"));
  EXPECT_THAT(replies_after(clock->now()), ElementsAre(error_reply(kTicketReply, "t", "entitlement_expired")));
  ASSERT_EQ(api->fake.calls().size(), 1u);
  EXPECT_FALSE(header(api->fake.calls()[0], "x-entitlement"));
}

TEST_F(VoiceBridge, TheCatalogueWaitsAtMostOneSecondForAGrantAndThePreviewNever) {
  // The grant would take 10 s, far beyond the catalogue's wait, so no call in this test can carry
  // one.
  grants->script(grant_answer("vqe1.a.b.c"), 10s);
  start();
  const rt::Instant from = clock->now();
  api->script(answer(200, "ID3", {{"content-type", "audio/mpeg"}}));  // the preview's, sent first
  api->script(answer(200, kGoodCatalog));
  // Delivered first but sent second, because it waits for the grant. The fake port hands out its
  // answers in the order of the calls, hence the order of the two scripts above.
  deliver(Kind::catalog, request(kCatalog, "c"));
  deliver(Kind::preview, preview_request("p"));
  const auto calls = api->fake.calls();
  ASSERT_EQ(calls.size(), 1u) << "the preview goes out at once";
  EXPECT_EQ(calls[0].url.target, "/voice/preview");
  EXPECT_EQ(calls[0].body, R"({"voiceId":"studio:en-abcd","language":"en"})");
  rt::Duration took{};
  EXPECT_THAT(replies_after(from, &took), ElementsAre(testing::HasSubstr(R"("id":"p","ok":true)")));
  // Both times are measured from the same start: the preview is answered at 0 s, the catalogue at
  // 1 s, when it gives up on the grant and goes out without the header.
  EXPECT_EQ(took, 0s);
  EXPECT_THAT(replies_after(from, &took), testing::Contains(testing::HasSubstr(R"("id":"c","ok":true)")));
  EXPECT_EQ(took, 1s);
  const auto all = api->fake.calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].url.target, "/voice/catalog");
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_FALSE(header(all[1], "x-entitlement"));
  EXPECT_EQ(all[1].deadline, from + 6s) << "sent 1 s in, with 5 s for its attempt";
}

TEST_F(VoiceBridge, AnAttemptEndsAfterFiveSeconds) {
  start();
  const rt::Instant from = clock->now();
  // The headers come at once but the body never ends, so the limit covers reading the body and not
  // only the wait for the first bytes.
  api->script(held());
  deliver(Kind::preview, preview_request("slow"));
  rt::Duration took{};
  EXPECT_THAT(replies_after(from, &took), ElementsAre(error_reply(kPreviewReply, "slow", "deadline")));
  EXPECT_EQ(took, 5s);
}

// Calls the last step directly with the same good ticket twice, 1 ns before the deadline and
// exactly on it. Only the clock differs, and on the deadline the answer already counts as late.
TEST_F(VoiceBridge, AGoodAnswerAtTheDeadlineIsLate) {
  static const desktop_core::bridge::intake::ReplyForm form{kTicketReply};
  start();
  const rt::Instant deadline = clock->now() + 8s;
  for (const rt::Instant now : {deadline - 1ns, deadline}) {
    const bool late = now == deadline;
    clock->advance_to(now);
    // 0 is the ticket's index among the kinds. The id and the in-flight slot are taken by hand and
    // moved into the reply slot, as no request went through the intake here.
    auto taken = at->pending.insert_voice(0, late ? "late" : "early");
    voice::VoiceReplySlot slot(wire.transport, link, std::move(*taken), *at->in_flight->try_take(),
                               form, clock);
    voice::VoiceOutcome outcome = voice::VoiceOutcome::of(voice::VoiceOutcome::Kind::secret_body);
    outcome.body = http::WipingBytes(std::string_view(kGood));
    voice::finish_voice_request(Kind::ticket, std::move(outcome), deadline, *clock, slot);
  }
  const auto got = replies();
  // The late request is still answered, with an error, and not left silent.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_THAT(got[0], testing::HasSubstr(R"("id":"early","ok":true)"));
  EXPECT_EQ(got[1], error_reply(kTicketReply, "late", "deadline"));
}

// Stands for work that finishes at a chosen instant of the virtual clock.
asio::awaitable<int> ready_at(std::shared_ptr<rt::Clock> clock, rt::Instant at) {
  (void)co_await clock->sleep_until(at);
  co_return 1;
}

// When work and deadline are both due in one poll, the deadline wins. Work that finished 1 ns
// earlier keeps its result.
TEST_F(VoiceBridge, APassedDeadlineWinsOverWorkReadyInTheSamePoll) {
  const rt::Instant deadline = clock->now() + 8s;
  for (const rt::Instant done_at : {deadline - 1ns, deadline}) {
    auto handle = rt::spawn(io.get_executor(),
                            desktop_core::bridge::intake::within_deadline(rt::CancelToken(), deadline, clock,
                                                                          ready_at(clock, done_at)),
                            {"tests::voice", "task panicked"});
    // In the first pass this lets the work and the deadline start waiting before the clock moves.
    // In the second pass the clock already stands at the deadline, left there by the first, so
    // both are due from the first poll.
    vq_test::drain(io);
    clock->advance_to(done_at);
    vq_test::drain(io);
    clock->advance_to(deadline);
    vq_test::drain(io);
    auto result = handle.take();
    // The two outer layers have to be filled in both passes, since the task itself ends normally.
    // The innermost one holds the work's result, or is empty when the deadline won.
    ASSERT_TRUE(result && result->has_value());
    EXPECT_EQ((*result)->has_value(), done_at < deadline);
  }
}

TEST_F(VoiceBridge, AnEndedTransportGetsNoReplyAndFreesTheIdAndTheSlot) {
  start();
  api->script(held());
  deliver(Kind::preview, preview_request("p"));
  EXPECT_EQ(in_flight(), 1u);
  // Closes the transport while the preview's body is still held, so the request ends without an
  // answer from the API.
  wire.transport->hard_close();
  settle();
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_THAT(replies(), IsEmpty());
  // 2 is the preview's index. The insert succeeds only if the ended request no longer holds its
  // id.
  EXPECT_TRUE(at->pending.insert_voice(2, "p").has_value()) << "the id was given back";
}

}  // namespace
