// Translate fetches over the HTTPS port to the loopback server: what the API host answers, as the extension
// receives it, and the deadline, the abort and the stall on the virtual clock.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/translate/stream/translate_bridge.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/core/bridge/translate/stream/stream_messages.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace stream = desktop_core::bridge::translate::stream;
namespace bridges = desktop_core::bridge::bridges;
namespace rt = desktop_core::rt;
using namespace std::chrono_literals;
using testing::ElementsAre;
using vq_test::Reply;
using vq_translate_test::body_of;
using vq_translate_test::brief;

// The sockets and the server are real, while the bridge's deadlines follow the virtual clock. A
// test therefore waits in real time for bytes to arrive and moves the clock by hand when a
// deadline is to pass.
struct LoopbackFetch : testing::Test {
  LoopbackFetch() {
    // A constructor cannot use ASSERT_TRUE, which returns from its function. A failed context is
    // recorded here and the port is then made with a null one.
    auto made = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    EXPECT_TRUE(made);
    auto endpoints = std::make_shared<net::CloudEndpoints>();
    endpoints->api_host = "127.0.0.1";
    endpoints->api_port = server.port();
    endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    auto services = std::make_shared<const stream::TranslateServices>(
        stream::TranslateServices{endpoints, desktop_core::net::https::make_port(made ? *made : nullptr), clock});
    link = bridges::TransportLink::make(*wire.transport, io.get_executor());
    stream::TranslateBridge::attach(services, link, wire.transport);
  }

  // The url names the same host and port as the endpoints set up in the constructor, so the
  // request counts as one for the API host.
  std::string request(std::string_view id, std::string_view path) const {
    return R"({"type":"translate-fetch-request","id":")" + std::string(id) + R"(","url":"https://127.0.0.1:)" +
           std::to_string(server.port()) + std::string(path) + R"(","method":"GET"})";
  }
  // Runs this thread's io_context until a message of the stream is its last (end or error), or `until` holds.
  template <class Until>
  bool run_until(Until until) {
    // The limit is on the real clock, because the virtual one stands still unless a test moves it
    // and would never end this loop.
    const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
      // run_for leaves the context stopped when it runs out of work, and without a restart each
      // later pass would return at once. The short slices let the condition be checked between
      // them.
      io.restart();
      io.run_for(5ms);
      for (std::string& text : wire.sent()) texts.push_back(std::move(text));
      if (until()) return true;
    }
    return false;
  }
  bool run_to_last() {
    return run_until([&] {
      return !texts.empty() && (brief(texts.back()).ends_with(" end") || brief(texts.back()).find(" error ") !=
                                                                            std::string::npos);
    });
  }
  std::vector<std::string> briefs() const {
    std::vector<std::string> out;
    for (const std::string& text : texts) out.push_back(brief(text));
    return out;
  }

  vq_test::HttpsServer server;
  boost::asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<bridges::TransportLink> link;
  std::vector<std::string> texts;
};

Reply reply(std::uint16_t status, vq_test::HeaderList headers, std::string body = {}) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Runs all rows over one link with the same id, which works because each fetch has reached its
// last message before the next begins.
TEST_F(LoopbackFetch, WhatTheApiHostAnswersReachesTheExtension) {
  Reply chunked = reply(200, {}, std::string(40000, 'c'));
  chunked.framing = Reply::Framing::chunked;
  chunked.pieces = {100, 30000};
  // Error statuses such as 404 and 500 pass through as ordinary streams, but a redirect is not
  // followed and becomes an error. A content encoding other than identity is refused from its
  // header alone, before any headers message: the bodies here are not even compressed. Repeated
  // headers arrive joined by a comma.
  const struct {
    const char* path;
    Reply reply;
    std::vector<std::string> messages;
  } rows[] = {
      {"/empty", reply(200, {}), {"f headers 200 {content-length=0,}", "f end"}},
      {"/identity", reply(200, {{"Content-Encoding", "identity"}}, "ok"),
       {"f headers 200 {content-length=2,}", "f chunk 2", "f end"}},
      {"/gzip", reply(200, {{"Content-Encoding", "gzip"}}, "zz"), {"f error unsupported_content_encoding"}},
      {"/br", reply(200, {{"Content-Encoding", "identity, br"}}, "zz"), {"f error unsupported_content_encoding"}},
      {"/cookies", reply(200, {{"Set-Cookie", "a"}, {"Set-Cookie", "b"}}),
       {"f headers 200 {content-length=0,set-cookie=a, b,}", "f end"}},
      {"/moved", reply(302, {{"Location", "/elsewhere"}}), {"f error upstream_error"}},
      {"/missing", reply(404, {}, "nope"), {"f headers 404 {content-length=4,}", "f chunk 4", "f end"}},
      {"/broken", reply(500, {}, "oops"), {"f headers 500 {content-length=4,}", "f chunk 4", "f end"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    server.on("GET", row.path, row.reply);
    texts.clear();
    wire.deliver(request("f", row.path));
    ASSERT_TRUE(run_to_last());
    EXPECT_EQ(briefs(), row.messages);
  }
  // The same 40000 bytes are sent with a content length and then chunked, and both must come out
  // in pieces of the bridge's own size, however the server cut them.
  for (Reply big : {reply(200, {}, std::string(40000, 'b')), chunked}) {
    server.on("GET", "/big", big);
    texts.clear();
    wire.deliver(request("f", "/big"));
    ASSERT_TRUE(run_to_last());
    const std::vector<std::string> got = briefs();
    // At most 16384 bytes fit in a message, so 40000 need at least three (16384 + 16384 + 7232).
    // With the headers and the end that makes five.
    ASSERT_GE(got.size(), 5u);
    // Skips the first message, the headers, and the last, the end. Everything between must be a
    // chunk, and none may be empty.
    for (std::size_t i = 1; i + 1 < got.size(); ++i) {
      const auto bytes = std::stoul(got[i].substr(std::string("f chunk ").size()));
      EXPECT_TRUE(bytes >= 1 && bytes <= 16384) << got[i];
    }
    EXPECT_EQ(got.back(), "f end");
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 40000 bytes.
    EXPECT_TRUE(body_of(texts) == big.body);
  }
}

TEST_F(LoopbackFetch, AStallAfterTheHeadersEndsAtTheDeadlineAfterTheChunksSoFar) {
  Reply stalled = reply(200, {}, std::string(100, 's'));
  stalled.hold_body = std::make_shared<vq_test::Hold>();
  // The headers promise 100 bytes and the server stops after 10, so the fetch can neither finish
  // nor fail by itself.
  stalled.hold_at = 10;
  server.on("GET", "/stall", stalled);
  wire.deliver(request("s", "/stall"));
  // Both messages must be in before the clock moves. Otherwise the deadline could pass first and
  // the stream would end without its headers or its chunk.
  ASSERT_TRUE(run_until([&] { return texts.size() == 2; }));
  clock->advance(35s);
  ASSERT_TRUE(run_to_last());
  EXPECT_THAT(briefs(), ElementsAre("s headers 200 {content-length=100,}", "s chunk 10", "s error upstream_timeout"));
  stalled.hold_body->release();
}

// Three fetches are stopped at different points: before any headers, in the middle of the body,
// and by closing the transport under a waiting one. The first two must each write exactly one
// error as their last message.
TEST_F(LoopbackFetch, AnAbortWhileWaitingOrMidBodyAndTheTransportsEndGiveUpstreamError) {
  Reply waiting = reply(200, {}, "w");
  waiting.hold_head = std::make_shared<vq_test::Hold>();
  server.on("GET", "/wait", waiting);
  wire.deliver(request("w", "/wait"));
  // Waits until the server holds the request, so that the abort meets a fetch waiting for its
  // answer and not one still connecting.
  ASSERT_TRUE(run_until([&] { return waiting.hold_head->reached() == 1; }));
  wire.deliver(R"({"type":"translate-fetch-abort","id":"w"})");
  ASSERT_TRUE(run_to_last());
  EXPECT_THAT(briefs(), ElementsAre("w error upstream_error"));

  Reply mid = reply(200, {}, std::string(100, 'm'));
  mid.hold_body = std::make_shared<vq_test::Hold>();
  mid.hold_at = 10;
  server.on("GET", "/mid", mid);
  texts.clear();
  wire.deliver(request("m", "/mid"));
  // The headers and the first 10 bytes have been passed on, so the abort has to end a stream the
  // extension is already reading.
  ASSERT_TRUE(run_until([&] { return texts.size() == 2; }));
  wire.deliver(R"({"type":"translate-fetch-abort","id":"m"})");
  ASSERT_TRUE(run_to_last());
  EXPECT_THAT(briefs(), ElementsAre("m headers 200 {content-length=100,}", "m chunk 10", "m error upstream_error"));

  texts.clear();
  wire.deliver(request("e", "/wait"));
  // The route still uses the hold from the first fetch, which has counted that one already, so
  // this request is the second to reach it.
  ASSERT_TRUE(run_until([&] { return waiting.hold_head->reached() == 2; }));
  wire.transport->hard_close();
  // The wait is on the link and not on a last message, since the transport that would carry one
  // has just been closed.
  ASSERT_TRUE(run_until([&] { return link->is_over(); }));
  waiting.hold_head->release();
  mid.hold_body->release();
  // The closes run on this io: it keeps running while the server is asked (a loaded machine takes more than a few
  // milliseconds to get there).
  EXPECT_TRUE(run_until([&] { return server.wait_open_at_most(0, 0ms); }))
      << "every fetch, the ended one too, closed its connection";
}

}  // namespace
