// tts-usage through a transport's dispatcher: the chars rule, the body, the gate shared by every link, how each
// answer is logged, and that nothing ever answers the extension.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/bridge/tts/tts_fixture.hpp"

namespace {

using namespace vq_tts_test;
using testing::ElementsAre;
using testing::IsEmpty;

// Adds two helpers to the shared fixture: one delivers a tts-usage frame on a link, the other
// reads back only the log lines of the TTS bridge. The tests check those lines against what
// reached the fake API port.
struct UsageReports : TtsFixture {
  // Pastes `chars` into the frame as raw JSON, so a caller can pass 7.0 or a quoted "7" as well as
  // a plain number. With `on` left null the frame goes through the fixture's own link.
  void report(std::string_view chars, const vq_bridge_test::Link* on = nullptr) {
    (on ? *on : wire).deliver(R"({"type":"tts-usage","chars":)" + std::string(chars) + "}");
    settle();
  }
  std::vector<std::string> tts_lines() const { return logs.lines("desktop_core::bridge::tts"); }
};

// Whole numbers from 1 to 50000 are sent on, and 7.0 counts as whole and leaves as 7. A number
// outside the rule and a value of the wrong type are dropped with different messages, so the rows
// tell the two checks apart.
TEST_F(UsageReports, TheCharsRuleAndTheBody) {
  const struct {
    const char* chars;
    std::string body;  // none: dropped
    std::string line;
  } rows[] = {
      {"1", R"({"chars":1})", ""},
      {"50000", R"({"chars":50000})", ""},
      {"7.0", R"({"chars":7})", ""},
      {"0", "", warn("dropping invalid tts-usage.chars")},
      {"50001", "", warn("dropping invalid tts-usage.chars")},
      {"2.5", "", warn("dropping invalid tts-usage.chars")},
      {"-3", "", warn("dropping invalid tts-usage.chars")},
      {"\"7\"", "", warn("invalid tts-usage dropped")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chars);
    logs.clear();
    clock->advance(61s);  // past every line's throttle window
    // The list of sent calls grows over the whole table, so a row compares against the count
    // before its own report.
    const std::size_t before = api_sent().size();
    // Only a row that reaches the API scripts an answer. One scripted for a dropped row would stay
    // queued for the next row.
    if (!row.body.empty()) port->script(answer(204));
    report(row.chars);
    EXPECT_EQ(tts_lines(), row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
    const std::vector<Sent> sent = api_sent();
    if (row.body.empty()) {
      EXPECT_EQ(sent.size(), before);
    } else {
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().path, "/tts-usage");
      EXPECT_EQ(sent.back().body, row.body);
      EXPECT_EQ(sent.back().grant, std::optional<std::string>("vqe1.one.a.b")) << "the published grant";
    }
  }
  // A frame with no chars at all joins the table's frames here, so the empty reply list covers
  // reports that were sent as well as dropped ones.
  wire.deliver(R"({"type":"tts-usage"})");
  settle();
  EXPECT_THAT(replies(), IsEmpty()) << "no frame ever answers a report";
}

TEST_F(UsageReports, EachAnswerIsLoggedAsItSays) {
  const struct {
    const char* name;
    vq_test::FakeOutcome outcome;
    rt::Duration wait;
    std::string line;
  } rows[] = {
      {"204", answer(204), {}, ""},
      {"401", answer(401, "{\"error\":\"no\"}"), {}, warn("tts-usage request failed", " status=401")},
      {"302", answer(302), {}, warn("tts-usage request errored", " class=redirect")},
      {"no answer in 15 s", answer(204), 20s, warn("tts-usage request errored", " class=timeout")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    clock->advance(61s);
    // The last row holds its answer for 20 s, longer than the 15 s the clock moves below, so the
    // request's time limit comes first and the 204 never counts.
    port->script(row.outcome, row.wait);
    report("5");
    advance(15s);
    EXPECT_EQ(tts_lines(), row.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.line});
  }
  // The 401 row carries a JSON body, yet the read count stays 0: the status alone decides what is
  // logged.
  EXPECT_EQ(port->api.reads(), 0u) << "the answer is released unread";
  EXPECT_THAT(replies(), IsEmpty());
}

TEST_F(UsageReports, FourInFlightForEveryLinkAndAReportOutlivesItsLink) {
  // Four answers held for 10 s keep the first four reports in flight, so the fifth finds no free
  // slot and is the one that logs.
  for (int i = 0; i < 4; ++i) port->script(answer(204), 10s);
  for (int i = 0; i < 5; ++i) report("3");
  EXPECT_THAT(tts_lines(), ElementsAre(warn("tts-usage dropped: too many in flight")));
  vq_bridge_test::Link second{io, clock};
  attach(second);
  report("3", &second);
  EXPECT_EQ(api_sent().size(), 4u) << "the gate is the bridge's, not the link's";
  // The first link closes while its four requests still wait for their answers. The slots come
  // free once the 10 s have passed, and the second link's next report then becomes the fifth call.
  wire.transport->hard_close();
  settle();
  advance(10s);
  EXPECT_EQ(bridge_->usage_slots()->in_use(), 0u) << "each report ran to its end";
  port->script(answer(204));
  report("3", &second);
  EXPECT_EQ(api_sent().size(), 5u);
}

TEST_F(UsageReports, WithoutAPublishedGrantNoEntitlementHeader) {
  port->grants_fail = true;
  // The fixture's service already has a published grant, as the first test shows. A new service,
  // made after grants_fail is set, and a new bridge on top of it are needed to start without one.
  service = bridge::entitlement::EntitlementService::make({port, scope, identity, wall, clock, endpoints});
  bridge_ = std::make_shared<tts::TtsBridge>(
      std::make_shared<const tts::TtsShared>(tts::TtsShared{"device-1", port, service, wall, clock, endpoints}));
  vq_bridge_test::Link second{io, clock};
  attach(second);
  port->script(answer(204));
  report("9", &second);
  ASSERT_EQ(api_sent().size(), 1u);
  EXPECT_EQ(api_sent()[0].grant, std::nullopt);
}

TEST_F(UsageReports, TheUsageRouteStaysThroughTheWorkersOrderlyExit) {
  // Retiring the dispatcher takes away the token request route, while a usage report delivered
  // afterwards still reaches the API.
  wire.transport->dispatcher()->retire();
  EXPECT_FALSE(wire.transport->dispatcher()->has_route("tts-token-request"));
  port->script(answer(204));
  report("6");
  EXPECT_EQ(api_sent().size(), 1u);
}

TEST_F(UsageReports, ADrainingScopeDropsTheReportUnsent) {
  auto drained = rt::spawn(io.get_executor(), scope->drain_bridge_services(1s), {"tests::tts", "drain panicked"});
  // Lets the drain begin before the report arrives. The report is then dropped without a call, a
  // held slot or a log line.
  settle();
  report("4");
  EXPECT_TRUE(api_sent().empty());
  EXPECT_EQ(bridge_->usage_slots()->in_use(), 0u);
  EXPECT_THAT(tts_lines(), IsEmpty());
}

}  // namespace
