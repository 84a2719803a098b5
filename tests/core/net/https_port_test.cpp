/*
 * Exercises the HTTPS port end to end against a TLS server on loopback with threads of its own. A
 * test scripts replies by method and path, spawns a client coroutine on the fixture's io_context
 * and pumps that context until the coroutine ends, then compares the body or the HttpFailure and
 * often what the server recorded. Deadlines use a virtual clock that moves only when a test
 * advances it, while real time merely bounds how long a test waits. Holds stop the server at a
 * known point of a reply, so a test can act while the request is under way.
 */
#include "core/net/https/https_port.hpp"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/net/http/exchange.hpp"
#include "core/rt/spawn.hpp"
#include "core/util/whole_file.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace http = desktop_core::net::http;
namespace https = desktop_core::net::https;
namespace tls = desktop_core::net::tls;
namespace rt = desktop_core::rt;
using http::HttpFailure;
using vq_test::Reply;
using namespace std::chrono_literals;

using Fetched = std::expected<std::string, HttpFailure>;

// One fetch as a caller makes it: send, then the whole body (plain or secret) or every chunk.
enum class Reader : std::uint8_t { body, secret, chunks };

// A failure of any stage becomes the result, so one comparison covers both send and body. `cap`
// applies to the two whole reads only; reading by chunks ignores it. The bounds go to send alone,
// yet they still end a wait in the body later on, so the answer must carry them.
asio::awaitable<Fetched> fetch(std::shared_ptr<http::HttpPort> port, http::CloudRequest request,
                               http::RequestBounds bounds, Reader reader, std::size_t cap) {
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  if (!answer) co_return std::unexpected(answer.error());
  if (reader == Reader::chunks) {
    std::string all;
    for (;;) {
      auto step = co_await http::next_chunk(*answer);
      if (!step) co_return std::unexpected(step.error());
      if (step->end) co_return all;
      all.append(reinterpret_cast<const char*>(step->bytes.data()), step->bytes.size());
    }
  }
  std::expected<http::WipingBytes, HttpFailure> whole;
  if (reader == Reader::body) {
    whole = co_await http::read_body(std::move(*answer), cap);
  } else {
    whole = co_await http::read_secret_body(std::move(*answer), cap);
  }
  if (!whole) co_return std::unexpected(whole.error());
  co_return std::string(whole->view());
}

// The same fetch, counting in `seen` the body bytes that streaming has delivered so far.
asio::awaitable<Fetched> counted_fetch(std::shared_ptr<http::HttpPort> port, http::CloudRequest request,
                                       http::RequestBounds bounds, Reader reader, std::size_t* seen) {
  // Whole reads give no progress, so they go through fetch and `seen` stays as it was. `seen` is a
  // raw pointer written on the thread that pumps io, so the caller's counter must outlive the
  // task.
  if (reader != Reader::chunks) co_return co_await fetch(std::move(port), std::move(request), std::move(bounds), reader, 1 << 20);
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  if (!answer) co_return std::unexpected(answer.error());
  for (;;) {
    auto step = co_await http::next_chunk(*answer);
    if (!step) co_return std::unexpected(step.error());
    if (step->end) co_return std::string();
    *seen += step->bytes.size();
  }
}

struct Loopback : testing::Test {
  // Runs while the fixture is being built, as part of the initializer of `port`. A failed make is
  // recorded and gives null, since the fatal assertions can't be used in a function that returns a
  // value.
  std::shared_ptr<const tls::TlsContext> context() {
    auto made = tls::TlsContext::make(vq_test::TestCa::get().trust());
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  // Virtual time stands still by itself, so these ten seconds never run out unless a test advances
  // the clock, and advancing by exactly 10s reaches the deadline.
  http::RequestBounds bounds() { return {rt::CancelToken(), clock->now() + 10s, clock}; }
  // Reads the port number of the current server, so a test that replaces `server` must do that
  // before it builds a request.
  http::CloudRequest get(std::string target, std::string host = "127.0.0.1") {
    return {"GET", {std::move(host), server->port(), std::move(target)}, {}, std::nullopt};
  }

  // Runs the task on this thread's io_context until it ends; the server answers on its own threads.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto handle = rt::spawn(io.get_executor(), std::move(task), {"tests::https", "the task panicked"});
    run_until([&] { return handle.finished(); });
    auto outcome = handle.take();
    if (!outcome || !outcome->has_value()) {
      // The caller gets a default value and goes on, so T must be default constructible; the
      // recorded failure still fails the test.
      ADD_FAILURE() << "the task did not end with a value";
      return T();
    }
    return std::move(**outcome);
  }
  // Pumps io until `done` holds or kPatience of real time has passed. `done` is asked between
  // slices, so it may look at state that the server's threads change, not only at what handlers of
  // this io_context do.
  template <class Done>
  void run_until(Done done) {
    const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // Once an io_context runs out of work it is stopped, and run_for returns at once until
      // restart is called.
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done()) << "no event within the bound";
  }

  Fetched fetch_get(std::string target, Reader reader = Reader::body, std::size_t cap = 1 << 20) {
    return run(fetch(port, get(std::move(target)), bounds(), reader, cap));
  }

  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::unique_ptr<vq_test::HttpsServer> server = std::make_unique<vq_test::HttpsServer>();
  std::shared_ptr<http::HttpPort> port = https::make_port(context());
};

Reply body_reply(std::string body, Reply::Framing framing = Reply::Framing::length) {
  Reply reply;
  reply.body = std::move(body);
  reply.framing = framing;
  return reply;
}

TEST_F(Loopback, EveryStatusButARedirectIsAnAnswerAndNoRedirectIsFollowed) {
  for (const std::uint16_t status : {200, 201, 299, 400, 500}) {
    Reply reply = body_reply("status " + std::to_string(status));
    reply.status = status;
    server->on("GET", "/s" + std::to_string(status), reply);
  }
  Reply redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/elsewhere"}};
  server->on("GET", "/moved", redirect);
  server->on("GET", "/elsewhere", body_reply("followed"));

  struct Case {
    std::string target;
    std::uint16_t status;
  };
  // /nothing-here was never scripted; its 404 comes from the server's default reply and is still
  // an answer, not a failure.
  for (const Case& c : {Case{"/s200", 200}, {"/s201", 201}, {"/s299", 299}, {"/s400", 400}, {"/s500", 500},
                        {"/nothing-here", 404}}) {
    auto sent = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest r,
                       http::RequestBounds b) -> asio::awaitable<std::expected<std::uint16_t, HttpFailure>> {
      auto answer = co_await p->send(std::move(r), std::move(b));
      if (!answer) co_return std::unexpected(answer.error());
      co_return answer->status;
    }(port, get(c.target), bounds()));
    ASSERT_TRUE(sent) << c.target << " " << http::display(sent.error());
    EXPECT_EQ(*sent, c.status) << c.target;
  }
  EXPECT_EQ(fetch_get("/s299"), Fetched("status 299"));

  // Earlier requests are recorded too, so the count is compared with one taken just before: one
  // more means that only /moved was asked.
  const std::size_t before = server->requests().size();
  EXPECT_EQ(fetch_get("/moved"), Fetched(std::unexpected(HttpFailure::redirect)));
  ASSERT_EQ(server->requests().size(), before + 1) << "the Location is never asked";
  EXPECT_EQ(server->requests().back().target, "/moved");
}

TEST_F(Loopback, AnswerHeadersAreLowerCasedWithRepeatsInOrderAndValuesAsBytes) {
  Reply reply = body_reply("x");
  // The repeated name differs in case and has another header in between, which shows that entries
  // are neither merged nor regrouped. The byte 0xE9 isn't valid UTF-8 on its own and must come
  // through unchanged.
  reply.headers = {{"X-Thing", "one"}, {"Set-Cookie", "a=1"}, {"x-thing", "two"}, {"X-Latin", "caf\xe9"}};
  server->on("GET", "/h", reply);
  auto names = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest r,
                      http::RequestBounds b) -> asio::awaitable<std::vector<std::string>> {
    auto answer = co_await p->send(std::move(r), std::move(b));
    std::vector<std::string> seen;
    if (!answer) co_return seen;
    for (const http::Header& h : answer->headers.entries()) seen.push_back(h.name + "=" + std::string(h.value.view()));
    co_return seen;
  }(port, get("/h"), bounds()));
  const std::vector<std::string> expected = {"x-thing=one", "set-cookie=a=1", "x-thing=two", "x-latin=caf\xe9",
                                             "content-length=1"};
  EXPECT_EQ(names, expected);
}

TEST_F(Loopback, WholeReadsHoldTheCapExactly) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool fits;
  };
  // A size equal to the cap fits and one byte more does not; the zero rows show that an empty body
  // passes a cap of 0 while a single byte fails.
  const Case cases[] = {{300, 300, true}, {301, 300, false}, {0, 0, true}, {1, 0, false}};
  for (const Case& c : cases) {
    for (const Reply::Framing framing : {Reply::Framing::length, Reply::Framing::chunked}) {
      Reply reply = body_reply(std::string(c.size, 'b'), framing);
      // Two pieces make the chunked case count across chunks: 301 bytes go as 150 and 151, each
      // under the cap of 300, and only their sum passes it.
      reply.pieces = {c.size / 2};
      server->on("GET", "/cap", reply);
      for (const Reader reader : {Reader::body, Reader::secret}) {
        const Fetched got = fetch_get("/cap", reader, c.cap);
        const auto label = ::testing::Message() << "size " << c.size << " cap " << c.cap << " chunked "
                                                << (framing == Reply::Framing::chunked) << " secret "
                                                << (reader == Reader::secret);
        if (c.fits) {
          EXPECT_EQ(got, Fetched(std::string(c.size, 'b'))) << label;
        } else {
          EXPECT_EQ(got, Fetched(std::unexpected(HttpFailure::too_large))) << label;
        }
      }
    }
  }
}

TEST_F(Loopback, AWholeReadIsRefusedWithoutWaitingForTheRestOfTheBody) {
  // The server holds at `hold_at` body bytes: a read of what follows would wait there, the refusal does not. An
  // announced length over the cap is refused before any byte; a chunked body at the piece that passes the cap.
  struct Case {
    std::string name;
    Reply::Framing framing;
    std::size_t hold_at;
    std::size_t cap;
  };
  // With a length, the head alone announces 100 against a cap of 99, so the hold at byte 0 is
  // never waited on. Chunked, the first 60 bytes arrive before the hold and already pass the cap
  // of 50.
  const Case cases[] = {{"announced length", Reply::Framing::length, 0, 99},
                        {"chunked", Reply::Framing::chunked, 60, 50}};
  for (const Case& c : cases) {
    Reply reply = body_reply(std::string(100, 'b'), c.framing);
    reply.pieces = {60};
    reply.hold_body = std::make_shared<vq_test::Hold>();
    reply.hold_at = c.hold_at;
    server->on("GET", "/long", reply);
    for (const Reader reader : {Reader::body, Reader::secret}) {
      EXPECT_EQ(fetch_get("/long", reader, c.cap), Fetched(std::unexpected(HttpFailure::too_large))) << c.name;
    }
    // Released only after both readers: an earlier release would let the rest of the body through
    // and hide a read that waited for it.
    reply.hold_body->release();
  }
}

TEST_F(Loopback, StreamedBodiesComeInChunksSkipTrailersAndRepeatTheirEnd) {
  Reply reply = body_reply(std::string(5000, 'c') + std::string(3000, 'd'), Reply::Framing::chunked);
  reply.pieces = {5000, 1000};
  reply.trailers = {{"X-Checksum", "abc"}};
  server->on("GET", "/stream", reply);

  EXPECT_EQ(fetch_get("/stream", Reader::chunks), Fetched(reply.body));
  EXPECT_EQ(fetch_get("/stream", Reader::body), Fetched(reply.body)) << "the trailers end the whole read too";

  // The defaults are the failing values, so an early return after a failed send can't pass the
  // checks below.
  struct Seen {
    std::optional<HttpFailure> whole_after_chunk;
    bool end_again = false;
  };
  const Seen seen = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest first, http::CloudRequest second,
                           http::RequestBounds b1, http::RequestBounds b2) -> asio::awaitable<Seen> {
    Seen out;
    auto answer = co_await p->send(std::move(first), std::move(b1));
    if (!answer) co_return out;
    auto chunk = co_await http::next_chunk(*answer);
    (void)chunk;
    // A chunk has already been taken, so a whole read could only give part of the body; it must
    // fail with network instead.
    auto whole = co_await http::read_body(std::move(*answer), 1 << 20);
    if (!whole) out.whole_after_chunk = whole.error();

    auto again = co_await p->send(std::move(second), std::move(b2));
    if (!again) co_return out;
    for (;;) {
      auto step = co_await http::next_chunk(*again);
      if (!step || step->end) break;
    }
    auto repeat = co_await http::next_chunk(*again);
    out.end_again = repeat && repeat->end;
    co_return out;
  }(port, get("/stream"), get("/stream"), bounds(), bounds()));
  EXPECT_EQ(seen.whole_after_chunk, HttpFailure::network);
  EXPECT_TRUE(seen.end_again);
}

TEST_F(Loopback, InformationalHeadsAreReadPastToTheFinalHead) {
  Reply reply = body_reply("final");
  // Two interim heads in a row, so skipping a single one would report 100 instead of 201.
  reply.informational = {103, 100};
  reply.status = 201;
  server->on("GET", "/hints", reply);
  auto status = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest r,
                       http::RequestBounds b) -> asio::awaitable<std::expected<std::string, HttpFailure>> {
    auto answer = co_await p->send(std::move(r), std::move(b));
    if (!answer) co_return std::unexpected(answer.error());
    const std::uint16_t code = answer->status;
    auto body = co_await http::read_body(std::move(*answer), 100);
    if (!body) co_return std::unexpected(body.error());
    co_return std::to_string(code) + " " + std::string(body->view());
  }(port, get("/hints"), bounds()));
  EXPECT_EQ(status, Fetched("201 final"));
}

TEST_F(Loopback, ABodyCutShortIsNetworkNeverTheEnd) {
  struct Case {
    std::string name;
    Reply reply;
  };
  Reply short_length = body_reply(std::string(50, 'e'));
  short_length.announced_length = 100;
  Reply mid_chunk = body_reply(std::string(40, 'e'), Reply::Framing::chunked);
  mid_chunk.cut_after = 30;
  Reply no_last_chunk = body_reply(std::string(40, 'e'), Reply::Framing::chunked);
  // All 40 body bytes arrive, and what is lacking is the closing zero-size chunk; without it the
  // end isn't proven, so data that looks complete is still a failure.
  no_last_chunk.cut_after = 40;
  for (const Case& c : {Case{"short of its length", short_length}, Case{"cut in a chunk", mid_chunk},
                        Case{"without its last chunk", no_last_chunk}}) {
    server->on("GET", "/cut", c.reply);
    for (const Reader reader : {Reader::body, Reader::secret, Reader::chunks}) {
      EXPECT_EQ(fetch_get("/cut", reader), Fetched(std::unexpected(HttpFailure::network)))
          << c.name << " reader " << int(reader);
    }
  }

  // A failed stream answers its failure again without reading.
  server->on("GET", "/cut", short_length);
  const auto twice = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest r,
                            http::RequestBounds b) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto answer = co_await p->send(std::move(r), std::move(b));
    if (!answer) co_return seen;
    // The number of data chunks before the failure isn't fixed, so the loop collects failures
    // only, stops at two and gives up after ten steps.
    for (int i = 0; i < 10 && seen.size() < 2; ++i) {
      auto step = co_await http::next_chunk(*answer);
      if (!step) seen.emplace_back(http::display(step.error()));
    }
    co_return seen;
  }(port, get("/cut"), bounds()));
  EXPECT_EQ(twice, (std::vector<std::string>{"network", "network"}));
}

TEST_F(Loopback, AnAnswerLeftUnreadClosesItsConnection) {
  // The server waits on each connection for a next request: only the client's close ends it.
  struct Case {
    std::string name;
    Reply reply;
    int chunks_read;
  };
  Reply whole = body_reply(std::string(1000, 'u'));
  Reply streamed = body_reply(std::string(1000, 'u'), Reply::Framing::chunked);
  streamed.pieces = {10};
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", "/elsewhere"}};
  // A redirect fails inside send, so its connection has to be closed without the caller ever
  // holding an answer.
  for (const Case& c : {Case{"dropped after send", whole, 0}, Case{"dropped mid-stream", streamed, 1},
                        Case{"a redirect", moved, 0}}) {
    server->on("GET", "/unread", c.reply);
    const bool sent = run([](std::shared_ptr<http::HttpPort> p, http::CloudRequest r, http::RequestBounds b,
                             int chunks) -> asio::awaitable<bool> {
      auto answer = co_await p->send(std::move(r), std::move(b));
      if (!answer) co_return answer.error() == HttpFailure::redirect;
      for (int i = 0; i < chunks; ++i) {
        auto step = co_await http::next_chunk(*answer);
        if (!step || step->end) co_return false;
      }
      // The answer goes out of scope here, and that alone has to close the connection: the
      // fixture's `port` lives on.
      co_return true;
    }(port, get("/unread"), bounds(), c.chunks_read));
    EXPECT_TRUE(sent) << c.name;
    EXPECT_TRUE(server->wait_open_at_most(0)) << c.name;
  }
}

TEST_F(Loopback, AFetchThatEndsIsClosedAtTheServerWhileAChildStartedDuringItStillRuns) {
  // The web view's processes start at any time; one started mid-fetch must hold no copy of the connection, or
  // the server would see the end only when that process ends. The child starts while the fetch waits for the
  // rest of the body.
  struct Case {
    std::string name;
    bool cancelled;  // else read to its end
    std::string fetched;
  };
  for (const Case& c : {Case{"read to its end", false, "64 bytes"}, Case{"cancelled mid-body", true, "cancelled"}}) {
    auto hold = std::make_shared<vq_test::Hold>();
    Reply reply = body_reply(std::string(64, 'b'));
    reply.hold_body = hold;
    reply.hold_at = 16;
    server->on("GET", "/held", reply);
    rt::CancelToken cancel;
    auto task = [](std::shared_ptr<http::HttpPort> p, http::CloudRequest r,
                   http::RequestBounds b) -> asio::awaitable<std::string> {
      auto answer = co_await p->send(std::move(r), std::move(b));
      if (!answer) co_return std::string(http::display(answer.error()));
      auto body = co_await http::read_body(std::move(*answer), 1 << 20);
      if (!body) co_return std::string(http::display(body.error()));
      co_return std::to_string(body->view().size()) + " bytes";
    }(port, get("/held"), {cancel, clock->now() + 10s, clock});
    auto fetched = rt::spawn(io.get_executor(), std::move(task), {"tests::https", "the task panicked"});
    // At this point the server has sent 16 of the 64 bytes, so the connection is open when the
    // child is started.
    run_until([&] { return hold->reached() == 1; });
    const vq_test::ExecedChild child;
    // The order of release and wait differs: the cancelled fetch must end while the server still
    // holds, so that only the token can have ended it, while the other can't end before the
    // release.
    if (c.cancelled) {
      cancel.cancel();
      run_until([&] { return fetched.finished(); });
      hold->release();
    } else {
      hold->release();
      run_until([&] { return fetched.finished(); });
    }
    const auto outcome = fetched.take();
    ASSERT_TRUE(outcome && outcome->has_value()) << c.name;
    EXPECT_EQ(**outcome, c.fetched) << c.name;
    EXPECT_TRUE(server->wait_open_at_most(0)) << c.name;
    // Checked last: a child that had exited could itself have been what let the connection close.
    EXPECT_TRUE(child.running()) << c.name;
  }
}

TEST_F(Loopback, AFiredTokenOrAPassedDeadlineAtSendSendsNothing) {
  server->on("GET", "/x", body_reply("x"));
  http::RequestBounds cancelled = bounds();
  cancelled.cancel.cancel();
  cancelled.deadline = clock->now();
  EXPECT_EQ(run(fetch(port, get("/x"), cancelled, Reader::body, 10)), Fetched(std::unexpected(HttpFailure::cancelled)))
      << "the token is checked before the deadline";
  http::RequestBounds passed = bounds();
  passed.deadline = clock->now();
  EXPECT_EQ(run(fetch(port, get("/x"), passed, Reader::body, 10)), Fetched(std::unexpected(HttpFailure::timeout)));
  // Not even a TCP connection was opened, so the checks come before the connect.
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Loopback, ADeadlinePassedWhileTheAnswerWasReadyIsTimeout) {
  Reply reply = body_reply("ready");
  reply.hold_head = std::make_shared<vq_test::Hold>();
  server->on("GET", "/ready", reply);
  auto handle =
      rt::spawn(io.get_executor(), fetch(port, get("/ready"), bounds(), Reader::body, 10), {"tests::https", "panic"});
  // Without this wait the clock could move before the request was sent, and the timeout would come
  // from send's own first check.
  run_until([&] { return reply.hold_head->reached() == 1; });
  reply.hold_head->release();
  ASSERT_TRUE(server->wait_replies(1)) << "the whole answer is on its way before time moves";
  // Nothing pumps io between the release and here, so the client finds the reply and the passed
  // deadline together at its next step, and the deadline must win.
  clock->advance(10s);
  run_until([&] { return handle.finished(); });
  auto outcome = handle.take();
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(**outcome, Fetched(std::unexpected(HttpFailure::timeout)));
}

TEST_F(Loopback, AHoldPastTheVirtualDeadlineOrAFiredTokenEndsTheWaitAtOnce) {
  struct Case {
    std::string name;
    bool in_body;
    bool cancel;
    Reader reader;
  };
  const Case cases[] = {{"head, deadline", false, false, Reader::body},
                        {"head, token", false, true, Reader::body},
                        {"mid-body, deadline", true, false, Reader::body},
                        {"mid-body, deadline, streamed", true, false, Reader::chunks},
                        {"mid-body, token, secret", true, true, Reader::secret}};
  for (const Case& c : cases) {
    Reply reply = body_reply(std::string(1000, 'h'));
    auto hold = std::make_shared<vq_test::Hold>();
    (c.in_body ? reply.hold_body : reply.hold_head) = hold;
    reply.hold_at = 500;
    server->on("GET", "/held", reply);
    http::RequestBounds b = bounds();
    // Shares its state with the copy inside the task's bounds, so cancelling it reaches the
    // running fetch.
    const rt::CancelToken token = b.cancel;
    std::size_t seen = 0;
    auto handle = rt::spawn(io.get_executor(), counted_fetch(port, get("/held"), b, c.reader, &seen),
                            {"tests::https", "panic"});
    run_until([&] { return hold->reached() == 1; });
    // A streamed read shows that the client waits in the body, past what came before the hold.
    if (c.reader == Reader::chunks) run_until([&] { return seen == 500; });
    // Still pending, so what ends it below is the token or the clock and not the server.
    EXPECT_FALSE(handle.finished()) << c.name;
    if (c.cancel) {
      token.cancel();
    } else {
      clock->advance(10s);
    }
    run_until([&] { return handle.finished(); });
    auto outcome = handle.take();
    ASSERT_TRUE(outcome && outcome->has_value()) << c.name;
    EXPECT_EQ(**outcome, Fetched(std::unexpected(c.cancel ? HttpFailure::cancelled : HttpFailure::timeout))) << c.name;
    // Released after the result is checked, so the fetch can't have ended because the body went
    // on.
    hold->release();
  }
}

TEST_F(Loopback, OnlyAPeerThatTheTrustAndTheNameAdmitIsSentARequest) {
  struct Case {
    std::string name;
    const vq_test::TlsLeaf* leaf;
    std::string host;
    bool admitted;
    // SNI carries host names and no IP addresses, so a request by address expects it empty. Rows
    // that aren't admitted never reach the comparison.
    std::string sni;
  };
  const vq_test::TestCa& ca = vq_test::TestCa::get();
  // The other-name leaf comes from the trusted authority, as TheAddressesOfANameAreTriedInTurn
  // shows by reaching it as other.example, so its two rows fail on the name alone.
  const Case cases[] = {
      {"address", &ca.loopback(), "127.0.0.1", true, ""},
      {"name", &ca.loopback(), "localhost", true, "localhost"},
      {"untrusted authority", &ca.untrusted(), "127.0.0.1", false, ""},
      {"leaf for another name, by address", &ca.other_name(), "127.0.0.1", false, ""},
      {"leaf for another name, by name", &ca.other_name(), "localhost", false, ""},
  };
  for (const Case& c : cases) {
    server = std::make_unique<vq_test::HttpsServer>(*c.leaf);
    server->on("GET", "/t", body_reply("trusted"));
    const Fetched got = run(fetch(port, get("/t", c.host), bounds(), Reader::body, 100));
    if (c.admitted) {
      EXPECT_EQ(got, Fetched("trusted")) << c.name;
      ASSERT_EQ(server->requests().size(), 1u) << c.name;
      EXPECT_EQ(server->requests()[0].server_name, c.sni) << c.name;
    } else {
      EXPECT_EQ(got, Fetched(std::unexpected(HttpFailure::network))) << c.name;
      // The refusal has to come before the request is written: no header or body reaches a peer
      // that isn't admitted.
      EXPECT_TRUE(server->requests().empty()) << c.name;
    }
  }
}

TEST_F(Loopback, TheSystemsAuthoritiesAreTheBundleThatSslCertFileNames) {
  // The program's own trust (no extra authority) over a bundle of the test authority's certificate, among others.
  vq_test::TempDir dir;
  // The authority that signed the server's leaf comes last, so a reader that stopped at the first
  // certificate would fail the first case.
  const std::string bundle = vq_test::TestCa::get().untrusted().chain_pem + vq_test::TestCa::get().ca_pem();
  ASSERT_TRUE(desktop_core::util::whole_file::write(dir / "bundle.pem", bundle));
  ASSERT_TRUE(desktop_core::util::whole_file::write(dir / "other.pem", vq_test::TestCa::get().untrusted().chain_pem));
  // Puts the variable back as it was.
  struct KeptVariable {
    // The value is copied into `kept` at once, because the pointer from getenv may be invalid
    // after the first setenv; an unset variable is kept apart from an empty one.
    const char* before = std::getenv("SSL_CERT_FILE");
    std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    ~KeptVariable() {
      if (kept) {
        ::setenv("SSL_CERT_FILE", kept->c_str(), 1);
      } else {
        ::unsetenv("SSL_CERT_FILE");
      }
    }
  } const kept;
  server->on("GET", "/t", body_reply("trusted"));
  struct Case {
    std::string name;
    fs::path file;
    Fetched expected;
  };
  const Case cases[] = {{"the bundle", dir / "bundle.pem", Fetched("trusted")},
                        {"another authority", dir / "other.pem", Fetched(std::unexpected(HttpFailure::network))},
                        {"no such file", dir / "missing.pem", Fetched(std::unexpected(HttpFailure::network))}};
  for (const Case& c : cases) {
    ::setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    // A new context per case, made after the variable is set, since the fixture's own port trusts
    // the test authority directly.
    auto own = tls::TlsContext::make(tls::Trust{});
    // Making the context has to succeed even when the file is missing; the lack of an authority
    // shows only when a peer has to be verified, as network.
    ASSERT_TRUE(own) << c.name;
    EXPECT_EQ(run(fetch(https::make_port(*own), get("/t"), bounds(), Reader::body, 100)), c.expected) << c.name;
  }
}

TEST_F(Loopback, TheAddressesOfANameAreTriedInTurn) {
  // 127.0.0.2 refuses: the server listens on 127.0.0.1 alone.
  server = std::make_unique<vq_test::HttpsServer>(vq_test::TestCa::get().other_name());
  server->on("GET", "/t", body_reply("reached"));
  struct Case {
    std::vector<std::string> addresses;
    Fetched expected;
  };
  // A refused first address must lead on to the second, and a first address that works ends the
  // search; when the only one refuses, the result is network.
  const Case cases[] = {{{"127.0.0.2", "127.0.0.1"}, Fetched("reached")},
                        {{"127.0.0.1", "127.0.0.2"}, Fetched("reached")},
                        {{"127.0.0.2"}, Fetched(std::unexpected(HttpFailure::network))}};
  for (const Case& c : cases) {
    const auto named = https::make_port(context(), {{"other.example", c.addresses}});
    EXPECT_EQ(run(fetch(named, get("/t", "other.example"), bounds(), Reader::body, 100)), c.expected)
        << testing::PrintToString(c.addresses);
  }
  const auto requests = server->requests();
  // Three fetches but two requests: the one with only the refusing address never reached the
  // server.
  ASSERT_EQ(requests.size(), 2u);
  // Server name and Host keep the name from the URL, whichever address was connected to.
  for (const auto& r : requests) {
    EXPECT_EQ(r.server_name, "other.example");
    EXPECT_EQ(r.values("host"), std::vector<std::string>{"other.example:" + std::to_string(server->port())});
  }
}

TEST_F(Loopback, EveryRequestSaysUserAgentNodeOnceAndCarriesItsHeadersAndBody) {
  server->on("POST", "/post", body_reply("ok"));
  http::CloudRequest post = get("/post?x=1");
  post.method = "POST";
  post.headers.add("x-app-secret", "s3cret");
  // The caller's own value must not get through: the server sees a single User-Agent, node, which
  // replaces this one.
  post.headers.add("User-Agent", "curl/8");
  post.headers.add("x-repeat", "1");
  post.headers.add("x-repeat", "2");
  post.body = http::WipingBytes(std::string_view("{}"));
  EXPECT_EQ(run(fetch(port, post, bounds(), Reader::body, 10)), Fetched("ok"));
  // A POST without a body still states its length as 0, while the GET below sends no
  // content-length at all.
  http::CloudRequest empty = get("/post");
  empty.method = "POST";
  EXPECT_EQ(run(fetch(port, empty, bounds(), Reader::body, 10)), Fetched("ok"));
  // No reply is scripted for this target, so the default 404 with an empty body comes back as a
  // normal result.
  EXPECT_EQ(fetch_get("/elsewhere"), Fetched(""));

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.values("user-agent"), std::vector<std::string>{"node"}) << r.target;
    EXPECT_EQ(r.values("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server->port())});
  }
  EXPECT_EQ(requests[0].target, "/post?x=1");
  EXPECT_EQ(requests[0].values("x-app-secret"), std::vector<std::string>{"s3cret"});
  EXPECT_EQ(requests[0].values("x-repeat"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].values("content-length"), std::vector<std::string>{"2"});
  EXPECT_EQ(requests[1].values("content-length"), std::vector<std::string>{"0"});
  EXPECT_TRUE(requests[2].values("content-length").empty());
}

TEST_F(Loopback, AProxyInTheEnvironmentChangesNothing) {
  // Binding to port 0 gives a free port, and closing the acceptor leaves it with no listener, so a
  // client that followed the variables would be refused.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  closed.close();
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  server->on("GET", "/direct", body_reply("direct"));
  const Fetched got = fetch_get("/direct");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
  EXPECT_EQ(got, Fetched("direct"));
}

TEST_F(Loopback, ARequestThatCannotBeWrittenAsOneRequestIsRefusedUnsent) {
  // Each copy starts as a valid GET and gets one defect, so each refusal has a single cause.
  std::vector<http::CloudRequest> refused(5, get("/x"));
  // The line break would end this header and start a second one, x-injected.
  refused[0].headers.add("x-a", "1\r\nx-injected: 2");
  refused[1].headers.add("x a", "1");
  refused[2].url.target = "/x HTTP/1.1\r\nx: y";
  refused[3].url.target = "x";
  refused[4].method = "GET /";
  for (auto& request : refused) {
    EXPECT_EQ(run(fetch(port, std::move(request), bounds(), Reader::body, 10)),
              Fetched(std::unexpected(HttpFailure::network)));
  }
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(Loopback, TheAnswerHeadIsBoundedAt256KiB) {
  // With 200 bytes spare the rest of the head fits. With 10 spare it doesn't: the name x-big, its
  // colon, space and line end already take 9, and the status line needs more than the one left.
  for (const bool over : {false, true}) {
    Reply reply = body_reply("h");
    // The status line and the framing header take the rest of the head.
    reply.headers = {{"x-big", std::string(https::kHeadLimit - (over ? 10 : 200), 'v')}};
    server->on("GET", "/head", reply);
    const Fetched got = fetch_get("/head");
    if (over) {
      EXPECT_EQ(got, Fetched(std::unexpected(HttpFailure::network)));
    } else {
      EXPECT_EQ(got, Fetched("h"));
    }
  }
}

}  // namespace
