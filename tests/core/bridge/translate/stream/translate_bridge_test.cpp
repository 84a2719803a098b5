// The translate bridge of one transport over the link fixture and a scripted HTTP port: its intake and limits,
// the abort, the guard's messages, and the fetch's answer as the extension receives it.

#include "core/bridge/translate/stream/translate_bridge.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/bridges/bridges.hpp"
#include "core/bridge/translate/stream/fetch_guard.hpp"
#include "core/json/reader.hpp"
#include "core/rt/spawn.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/core/bridge/translate/stream/stream_messages.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using vq_translate_test::body_of;
using vq_translate_test::brief;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace stream = desktop_core::bridge::translate::stream;
namespace bridges = desktop_core::bridge::bridges;
namespace http = desktop_core::net::http;
namespace json = desktop_core::json;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using vq_test::FakeAnswer;
using vq_test::FakeBodyStep;

// The id and path go in unescaped, so neither may hold a quote or a backslash. The default path
// passes the bridge's path check.
std::string request(std::string_view id, std::string_view path = "/v1/translate") {
  return R"({"type":"translate-fetch-request","id":")" + std::string(id) + R"(","url":"https://api.example.test)" +
         std::string(path) + R"(","method":"POST","body":"{}"})";
}
std::string abort_of(std::string_view id) {
  return R"({"type":"translate-fetch-abort","id":")" + std::string(id) + "\"}";
}
std::string line(std::string_view message) {
  return "WARN desktop_core::bridge::translate::stream: " + std::string(message) + " suppressed=0";
}

FakeAnswer answer(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers,
                  std::vector<FakeBodyStep> body = {}) {
  return FakeAnswer{status, std::move(headers), std::move(body), std::nullopt};
}

// Members are built in the order they are declared, before the constructor's body runs: io and
// clock must come before wire, which is built from them. The body then makes the services and the
// link first, since attach takes both.
struct TranslateFetch : testing::Test {
  TranslateFetch() {
    auto endpoints = std::make_shared<net::CloudEndpoints>();
    endpoints->api_host = "api.example.test";
    endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    services = std::make_shared<const stream::TranslateServices>(stream::TranslateServices{endpoints, port, clock});
    link = bridges::TransportLink::make(*wire.transport, io.get_executor());
    bridge = stream::TranslateBridge::attach(services, link, wire.transport);
  }

  // The messages written to the worker so far, in short.
  std::vector<std::string> briefs() {
    std::vector<std::string> out;
    for (const std::string& text : texts()) out.push_back(brief(text));
    return out;
  }
  // Drains first, so a write that was still pending counts. sent() hands over what came since the
  // last call, and the tests lean on this to look at one stage at a time.
  std::vector<std::string> texts() {
    vq_test::drain(io);
    return wire.sent();
  }
  void deliver(std::string_view text) { wire.deliver(text); }

  boost::asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  std::shared_ptr<vq_test::FakeHttpPort> port = std::make_shared<vq_test::FakeHttpPort>();
  std::shared_ptr<const stream::TranslateServices> services;
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<bridges::TransportLink> link;
  std::shared_ptr<stream::TranslateBridge> bridge;
};

// ---- intake ----

TEST_F(TranslateFetch, IdsAndFramesAreCheckedBeforeAnySlotIsTaken) {
  // The limit is 128 bytes, inclusive. The third row breaks both rules, and its line shows that
  // the id's length is checked before the rest of the frame.
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
    bool admitted;
  } rows[] = {
      {"an id of 128 bytes", request(std::string(128, 'a')), {}, true},
      {"an id of 129 bytes", request(std::string(129, 'b')), {line("translate request with an over-long id dropped")},
       false},
      {"129 bytes and no url", R"({"type":"translate-fetch-request","id":")" + std::string(129, 'c') + "\"}",
       {line("translate request with an over-long id dropped")}, false},
      {"no url", R"({"type":"translate-fetch-request","id":"d"})", {line("invalid translate-fetch-request dropped")},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    clock->advance(61s);  // past each line's throttle; an earlier row's fetch times out meanwhile
    vq_test::drain(io);
    port->script(answer(200, {}, {FakeBodyStep::hold()}));
    // Read after the clock moved by 61 s and the drain, so the slot of a fetch that timed out is
    // back and does not distort the count.
    const std::uint64_t before = bridge->in_flight().in_use();
    deliver(row.message);
    vq_test::drain(io);
    EXPECT_EQ(logs.lines(), row.lines);
    EXPECT_EQ(bridge->in_flight().in_use(), before + (row.admitted ? 1 : 0));
  }
}

// The 49 requests divide into 16 running, 32 refusals waiting to be written and 1 dropped. The
// held bodies keep the 16 slots taken for the whole test.
TEST_F(TranslateFetch, SixteenRunTheNextAreRefusedThenDroppedAndSlotsComeBackOnceWritten) {
  // The worker reads nothing: the writer's first write makes no progress and every later message stays queued.
  wire.in->set_allowance(0);
  for (int i = 0; i < 16; ++i) port->script(answer(200, {}, {FakeBodyStep::hold()}));
  for (int i = 0; i < 16; ++i) deliver(request("run" + std::to_string(i)));
  vq_test::drain(io);
  EXPECT_EQ(bridge->in_flight().in_use(), 16u);
  EXPECT_EQ(bridge->aborts().size(), 16u);

  // late0 to late31 fill the refusal backlog and late32 finds it full. The 32 refusals give one
  // log line between them, since repeats of a line are throttled.
  for (int i = 0; i < 33; ++i) deliver(request("late" + std::to_string(i)));
  EXPECT_EQ(bridge->refusal_backlog().in_use(), 32u);
  EXPECT_THAT(logs.lines(), ElementsAre(line("translate request refused: too many in flight"),
                                        line("translate request dropped: over the refusal backlog")));

  wire.in->set_allowance(std::nullopt);
  std::vector<std::string> got = briefs();
  // The headers of the 16 running fetches, then the 32 refusals with their own ids; the 33rd got nothing.
  ASSERT_EQ(got.size(), 48u);
  // 16 headers take places 0 to 15, so late0's refusal is at 16 and late31's at 16 + 31 = 47.
  EXPECT_EQ(got[16], "late0 error too_many_requests");
  EXPECT_EQ(got[47], "late31 error too_many_requests");
  EXPECT_EQ(bridge->refusal_backlog().in_use(), 0u);
  // It is refused again and not run, because the 16 fetches still hold their slots. A stale entry
  // for late0 would have made it a duplicate, which gets no answer.
  deliver(request("late0"));  // free again once its refusal was written
  EXPECT_THAT(briefs(), ElementsAre("late0 error too_many_requests"));
}

// An id and its slot are given back when the last message has been written, not when the fetch
// ends. A worker that reused the id earlier could take the old fetch's error for the answer to its
// new request.
TEST_F(TranslateFetch, ADuplicateIdIsDroppedUntilTheFirstsLastMessageIsWritten) {
  port->script(answer(200, {}, {FakeBodyStep::hold()}));
  port->script(answer(200, {}, {}));
  wire.in->set_allowance(0);  // the headers' write makes no progress; what follows stays queued
  deliver(request("a"));
  vq_test::drain(io);
  deliver(request("a"));
  EXPECT_THAT(logs.lines(), ElementsAre(line("duplicate translate request id dropped")));
  // The abort ends the fetch, but its error waits behind the stuck write of the headers. Id and
  // slot stay taken, and the next request for a is still a duplicate.
  deliver(abort_of("a"));
  vq_test::drain(io);
  EXPECT_EQ(bridge->in_flight().in_use(), 1u) << "the error is not written yet";
  deliver(request("a"));
  EXPECT_EQ(logs.lines().size(), 1u) << "the line is throttled";
  wire.in->set_allowance(std::nullopt);
  EXPECT_THAT(briefs(), ElementsAre("a headers 200 {}", "a error upstream_error"));
  EXPECT_EQ(bridge->in_flight().in_use(), 0u);
  EXPECT_EQ(bridge->aborts().size(), 0u);
  deliver(request("a"));
  EXPECT_THAT(briefs(), ElementsAre("a headers 200 {}", "a end"));
}

// done has finished and nobody was never requested: both aborts pass without a line, while the
// over-long id and the frame without an id log one line each. The running fetch keeps its slot
// throughout.
TEST_F(TranslateFetch, AnAbortOfAnUnknownOrFinishedIdChangesNothing) {
  port->script(answer(200, {}, {}));
  deliver(request("done"));
  EXPECT_THAT(briefs(), ElementsAre("done headers 200 {}", "done end"));
  port->script(answer(200, {}, {FakeBodyStep::hold()}));
  deliver(request("running"));
  vq_test::drain(io);
  for (const char* id : {"done", "nobody"}) deliver(abort_of(id));
  deliver(abort_of(std::string(129, 'x')));
  deliver(R"({"type":"translate-fetch-abort"})");
  EXPECT_THAT(briefs(), ElementsAre("running headers 200 {}"));
  EXPECT_THAT(logs.lines(), ElementsAre(line("translate abort with an over-long id dropped"),
                                        line("invalid translate-fetch-abort dropped")));
  EXPECT_EQ(bridge->in_flight().in_use(), 1u);
}

TEST_F(TranslateFetch, ARequestAfterTheTransportEndedGetsNoLineAndNoAnswer) {
  wire.transport->hard_close();
  vq_test::drain(io);
  deliver(request("a"));
  EXPECT_THAT(texts(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_TRUE(port->calls().empty());
}

// ---- the guard ----

TEST_F(TranslateFetch, TheGuardCutsChunksAndAnswersForbidden) {
  // Builds a guard without the bridge: a stream port on the transport's writer, a slot from a pool
  // of one and an entry in pending, the last two handed over in FetchRelease. The id must be free
  // in pending, since the insert's result is dereferenced.
  const auto guard_for = [&](std::string id, bridge::PendingRequests& pending) {
    auto entry = pending.insert(std::move(id));
    return stream::FetchGuard(std::nullopt, desktop_core::ipc::writer::TranslateStreamPort(wire.transport->writer()),
                              rt::CancelToken(), stream::FetchRelease{*bridge::SlotPool::make(1)->try_take(),
                                                                      std::move(*entry)});
  };
  bridge::PendingRequests pending;
  {
    auto guard = guard_for("full", pending);
    // 16384 bytes fill one chunk. That is 3 * 5461 + 1, so base64 needs 5462 groups of four
    // characters, 21848 in total, and the last group ends in two equals signs.
    const std::vector<std::uint8_t> bytes(16384, 0xAB);
    EXPECT_TRUE(guard.send_chunk(bytes));
    auto sent = texts();
    ASSERT_EQ(sent.size(), 1u);
    const std::string chunk = *json::parse(sent[0])->find("chunk")->if_string();
    EXPECT_EQ(chunk.size(), 21848u);
    EXPECT_TRUE(chunk.ends_with("=="));
    // One byte over splits into 16384 and 1. An empty chunk reports success but writes no message.
    EXPECT_TRUE(guard.send_chunk(std::vector<std::uint8_t>(16385, 1)));
    EXPECT_TRUE(guard.send_chunk({}));
    EXPECT_THAT(briefs(), ElementsAre("full chunk 16384", "full chunk 1"));
  }
  EXPECT_THAT(briefs(), ElementsAre("full error upstream_error")) << "the drop answers an unfinished request";
  {
    auto guard = guard_for("no", pending);
    // answer_forbidden writes headers, body and end itself and so finishes the request. The fail,
    // the send_end and the guard's drop that follow must add nothing, or the worker would get a
    // second closing message for the id.
    guard.answer_forbidden("forbidden_path");
    guard.fail("late");
    EXPECT_FALSE(guard.send_end());
  }
  const auto sent = texts();
  EXPECT_THAT(sent, ElementsAre(R"({"type":"translate-fetch-headers","id":"no","status":403,)"
                                R"("headers":{"content-type":"application/json"}})",
                                testing::_, R"({"type":"translate-fetch-end","id":"no"})"));
  EXPECT_EQ(body_of(sent), R"({"error":"forbidden_path"})");
}

// ---- the fetch's answer ----

TEST_F(TranslateFetch, AnswersAreStreamedAsTheExtensionReceivesThem) {
  // 40000 = 2 * 16384 + 7232, hence the three chunks expected below.
  const std::string big(40000, 'z');
  // An identity content-encoding is not passed on, while gzip or br in it, even after identity,
  // refuses the answer before its headers are sent. Repeated headers are joined with a comma and a
  // blank, a Latin-1 byte becomes UTF-8, and __proto__ is left out. The redirect is an error, but
  // 404 and 500 pass through with their bodies. In the last row name and value make 5 + 65532 =
  // 65537 bytes, one over the limit.
  const struct {
    const char* name;
    vq_test::FakeOutcome outcome;
    std::vector<std::string> messages;
  } rows[] = {
      {"200 with an empty body", answer(200, {}), {"r headers 200 {}", "r end"}},
      {"40000 bytes at once", answer(200, {}, {FakeBodyStep::data(big)}),
       {"r headers 200 {}", "r chunk 16384", "r chunk 16384", "r chunk 7232", "r end"}},
      {"identity", answer(200, {{"content-encoding", "identity"}, {"x-a", "1"}}, {FakeBodyStep::data("ok")}),
       {"r headers 200 {x-a=1,}", "r chunk 2", "r end"}},
      {"gzip", answer(200, {{"content-encoding", "gzip"}}, {FakeBodyStep::data("ok")}),
       {"r error unsupported_content_encoding"}},
      {"identity, br", answer(200, {{"content-encoding", "identity, br"}}), {"r error unsupported_content_encoding"}},
      {"two set-cookie", answer(200, {{"set-cookie", "a"}, {"set-cookie", "b"}}), {"r headers 200 {set-cookie=a, b,}", "r end"}},
      {"latin-1 bytes and __proto__", answer(200, {{"x-l", "\xE9"}, {"__proto__", "p"}}),
       {"r headers 200 {x-l=\xC3\xA9,}", "r end"}},
      {"302", answer(302, {{"location", "https://elsewhere.test/"}}), {"r error upstream_error"}},
      {"404 with a body", answer(404, {}, {FakeBodyStep::data("nope")}), {"r headers 404 {}", "r chunk 4", "r end"}},
      {"500 with a body", answer(500, {}, {FakeBodyStep::data("oops")}), {"r headers 500 {}", "r chunk 4", "r end"}},
      {"no connection", http::HttpFailure::network, {"r error upstream_error"}},
      // The error supersedes what still waits to be written: here everything, since the body came at once.
      {"cut mid-body", answer(200, {}, {FakeBodyStep::data("ab"), FakeBodyStep::fail(http::HttpFailure::network)}),
       {"r error upstream_error"}},
      {"headers over 65536 bytes", answer(200, {{"x-big", std::string(65532, 'v')}}), {"r error headers_too_large"}},
  };
  // The rows share the id r, which works because an answer that is fully written frees its id and
  // slot; the check of in_use holds each row to that.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    port->script(row.outcome);
    deliver(request("r"));
    EXPECT_EQ(briefs(), row.messages);
    EXPECT_EQ(bridge->in_flight().in_use(), 0u);
  }
  port->script(answer(200, {}, {FakeBodyStep::data(big)}));
  deliver(request("whole"));
  EXPECT_TRUE(body_of(texts()) == big);
  deliver(request("p", "/v1/term-explanation"));  // refused before anything is sent
  // The 26 bytes are the text {"error":"forbidden_path"}, sent as one chunk.
  EXPECT_THAT(briefs(), ElementsAre("p headers 403 {content-type=application/json,}", "p chunk 26", "p end"));
  // One call for each row and one for whole; the forbidden path added none.
  EXPECT_TRUE(port->calls().size() == std::size(rows) + 1);
}

TEST_F(TranslateFetch, AStalledBodyEndsThirtyFiveSecondsAfterIntake) {
  port->script(answer(200, {}, {FakeBodyStep::data("so far"), FakeBodyStep::hold()}));
  deliver(request("slow"));
  EXPECT_THAT(briefs(), ElementsAre("slow headers 200 {}", "slow chunk 6"));
  // The clock has not moved since the request came in, so now() is still the time of intake. The
  // port is handed an absolute deadline, not a length of time.
  EXPECT_EQ(port->calls().at(0).deadline, clock->now() + 35s);
  // One nanosecond short of the deadline nothing is sent. At the deadline itself the error comes,
  // after headers and a chunk the worker already has.
  clock->advance(35s - 1ns);
  EXPECT_THAT(briefs(), IsEmpty());
  clock->advance(1ns);
  EXPECT_THAT(briefs(), ElementsAre("slow error upstream_timeout"));
}

TEST_F(TranslateFetch, AnAbortOrTheTransportsEndGivesUpstreamError) {
  port->script(http::HttpFailure::timeout);
  deliver(request("t"));
  EXPECT_THAT(briefs(), ElementsAre("t error upstream_timeout"));

  port->script(answer(200, {}, {FakeBodyStep::hold()}));
  deliver(request("mid"));
  EXPECT_THAT(briefs(), ElementsAre("mid headers 200 {}"));
  deliver(abort_of("mid"));
  EXPECT_THAT(briefs(), ElementsAre("mid error upstream_error"));

  port->script(answer(200, {}, {FakeBodyStep::hold()}));
  deliver(request("end"));
  EXPECT_THAT(briefs(), ElementsAre("end headers 200 {}"));
  // No message is checked for this one, since the transport is gone. What counts is that the close
  // ends the held fetch and gives back its slot and its abort entry.
  wire.transport->hard_close();
  vq_test::drain(io);
  EXPECT_EQ(bridge->in_flight().in_use(), 0u);
  EXPECT_EQ(bridge->aborts().size(), 0u);
}

TEST_F(TranslateFetch, AConsumerThatStoppedReadingEndsTheFetchWithinOneMebibyte) {
  std::vector<FakeBodyStep> body;
  // 100 chunks of 16384 bytes are 1638400 bytes, more than the 1048576 that may wait in the
  // writer. The body then holds and the clock stands still, so neither the body's end nor the
  // deadline can end the fetch: the error must come from the stalled stream.
  for (int i = 0; i < 100; ++i) body.push_back(FakeBodyStep::data(std::string(16384, 'q')));
  body.push_back(FakeBodyStep::hold());
  port->script(answer(200, {}, std::move(body)));
  wire.in->set_allowance(0);
  deliver(request("jam"));
  vq_test::drain(io);
  EXPECT_LE(wire.transport->writer().outbound()->table.stream_bytes(), 1048576u);
  wire.in->set_allowance(std::nullopt);
  const auto got = briefs();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "jam error upstream_error");
  EXPECT_EQ(bridge->in_flight().in_use(), 0u);
}

// ---- in the bridge set ----

TEST_F(TranslateFetch, TheSetAnnouncesTheBridgeAfterItsRoutesAndItsDrainLeavesAFetchAlone) {
  // This set serves a transport of its own, other. Its member is built from the fixture's
  // services, so scripts on port reach it too.
  desktop_core::bridge::bridges::BridgeInputs in;
  in.runtime = io.get_executor();
  in.monotonic = clock;
  bridges::CloudBridges cloud;
  cloud.translate = std::make_shared<stream::TranslateMember>(*services);
  const auto set = bridges::Bridges::make(std::move(in), std::move(cloud));
  vq_bridge_test::Link other{io, clock};
  set->attach(other.transport);
  EXPECT_TRUE(other.transport->dispatcher()->has_route("translate-fetch-request"));
  EXPECT_TRUE(other.transport->dispatcher()->has_route("translate-fetch-abort"));
  vq_test::drain(io);
  const auto ready = other.sent();
  ASSERT_FALSE(ready.empty());
  EXPECT_EQ(ready.front(), R"({"type":"translate-fetch-bridge-ready"})");

  port->script(answer(200, {}, {FakeBodyStep::data("a"), FakeBodyStep::hold()}));
  other.deliver(request("kept"));
  vq_test::drain(io);
  // The drain must finish although the clock stands still, so it cannot be waiting out its 1 s for
  // the fetch. The fetch then still answers an abort with its error.
  auto drained = rt::spawn(io.get_executor(), set->drain_bridge_services(1s), {"tests", "drain escaped"});
  vq_test::drain(io);
  ASSERT_TRUE(drained.finished());
  std::vector<std::string> got;
  for (const std::string& text : other.sent()) got.push_back(brief(text));
  EXPECT_THAT(got, ElementsAre("kept headers 200 {}", "kept chunk 1"));
  other.deliver(abort_of("kept"));
  vq_test::drain(io);
  got.clear();
  for (const std::string& text : other.sent()) got.push_back(brief(text));
  EXPECT_THAT(got, ElementsAre("kept error upstream_error"));
}

}  // namespace
