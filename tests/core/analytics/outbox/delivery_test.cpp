// The ingest delivery: the request's bytes and the queue's health in it, the reply classes, and delivery runs
// against the loopback HTTPS server on POST "/ingest" (whole and chunked bodies, announced sizes, holds and cut
// connections) through the program's own HTTPS port.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analytics/outbox/delivery.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/net/url.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace outbox_test {
namespace {

namespace http = desktop_core::net::http;
using ob::IngestOutcome;
using testing::ElementsAre;
using testing::IsEmpty;
using vq_test::Reply;

constexpr std::string_view kSecret = "5e3d3e39c4d1d9881a27f99101b8266513b57b537dc0a5ffca6905eb3c5ffe8a";
// The smallest reply in these tests that counts as an acknowledgement, 27 bytes long. The size
// tests pad it with spaces, and the cut-short reply ends after 10 of its bytes.
constexpr std::string_view kAck = R"({"accepted":1,"rejected":0})";
// The exact text of the record that health_at() builds for the stamp 2000, in the writer's member
// order. It depends on the fixture's envelope(), so a change of that envelope's values has to be
// made here too.
constexpr std::string_view kWorkerErrorAt2000 =
    R"({"type":"worker_error","event_id":"476beec6-86ad-8f82-b299-e92c0929b18d",)"
    R"("device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":2000,"app_version":"3.0.2","shell":"zelmo",)"
    R"("platform":"win32","arch":"x64","cohort":5,"code":"crash_loop"})";

// The timestamp can hold an unsigned, a signed or a floating number, and callers spell the type
// out, since it decides how the stamp is written. The id names the item in the queue and does not
// appear in the request body.
ob::QueuedItem funnel_at(std::string id, ob::FunnelTimestamp at) {
  return ob::QueuedItem(ob::FunnelItem{at, std::move(id), "meet_joined", std::string(kDevice), "3.0.2"});
}

// Takes the fixture's envelope and replaces only its stamp. The queue id given here is separate
// from the event_id inside the record, which stays the same for each item made this way.
ob::QueuedItem health_at(std::string id, std::uint64_t at) {
  an::WorkerError record{envelope(), an::WorkerErrorCode::crash_loop};
  record.envelope.timestamp = at;
  return ob::QueuedItem(ob::HealthItem{record, std::move(id)});
}

std::string text(const http::WipingBytes& bytes) { return std::string(bytes.view()); }

// Each health value reads as queue depth, age in milliseconds and drops, measured at now = 5000
// with the sent id's items left out. Without "a" at 1000, "b" at 2000 remains, so the result is
// depth 1 and age 3000. With no other item, both are 0.
TEST(IngestRequest, TheQueueHealthCountsTheOtherItemsAndTheAgeOfTheOldest) {
  struct Case {
    std::string name;
    std::vector<ob::QueuedItem> queue;
    std::string sent;
    ob::ProducerHealth health;
  };
  // The age is rounded, not the stamp: 5000 - 1999.5 = 3000.5 gives 3001, while rounding the stamp
  // to 2000 first would give 3000. Likewise 2999.5 gives 3000. The oldest item is the one with the
  // smallest stamp wherever it stands: 3000 behind 4000 gives 2000. A stamp of 6000 lies after now
  // and gives 0, not a negative age.
  const std::vector<Case> cases = {
      {"first of two", {funnel_at("a", std::uint64_t{1000}), health_at("b", 2000)}, "a", {1, 3000, 7}},
      {"second of two", {funnel_at("a", std::uint64_t{1000}), health_at("b", 2000)}, "b", {1, 4000, 7}},
      {"alone", {funnel_at("a", std::uint64_t{1000})}, "a", {0, 0, 7}},
      {"every copy of the id left out", {funnel_at("a", 1.0), funnel_at("a", 2.0), funnel_at("c", 3.0)}, "a",
       {1, 4997, 7}},
      {"half away from zero", {funnel_at("a", 0.0), funnel_at("b", 1999.5)}, "a", {1, 3001, 7}},
      {"half below", {funnel_at("a", 0.0), funnel_at("b", 2000.5)}, "a", {1, 3000, 7}},
      {"the oldest of several", {funnel_at("a", 0.0), funnel_at("b", 4000.0), health_at("c", 3000)}, "a",
       {2, 2000, 7}},
      {"a signed stamp", {funnel_at("a", 0.0), funnel_at("b", std::int64_t{-5})}, "a", {1, 5005, 7}},
      {"a stamp after now", {funnel_at("a", 0.0), funnel_at("b", 6000.0)}, "a", {1, 0, 7}},
  };
  for (const Case& c : cases) {
    ob::OutboxDocument document;
    document.queue.assign(c.queue.begin(), c.queue.end());
    document.dropped_since_ack = 7;
    // The document's own counter of 7 must come through unchanged in each row, also where the rest
    // of the health is 0.
    EXPECT_EQ(ob::ProducerHealth::measure(document, c.sent, 5000), c.health) << c.name;
  }

  ob::OutboxDocument huge;
  // The age would be about 1e300, far above what 64 bits hold, and converting such a double to an
  // integer directly is undefined in C++. The result has to stop at the largest value.
  huge.queue = {funnel_at("a", 0.0), funnel_at("b", -1e300)};
  EXPECT_EQ(ob::ProducerHealth::measure(huge, "a", 5000).head_age_ms, UINT64_MAX) << "saturated";
}

TEST(IngestRequest, TheBodyIsOneBatchElementAndTheHealthInOrder) {
  const ob::ProducerHealth health{1, 3000, 2};
  // A funnel item is sent without its queue id: "id-1" is nowhere in the body. The batch holds one
  // element, and the health follows it as a member of the outer object.
  EXPECT_EQ(text(ob::write_batch_body(funnel_at("id-1", std::uint64_t{1000}), health)),
            R"({"batch":[{"type":"meet_joined","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
            R"("timestamp":1000,"app_version":"3.0.2"}],)"
            R"("producer_health":{"producer":"desktop","queue_depth":1,"head_age_ms":3000,"dropped_since_ack":2}})");
  // For a health item the whole record is the batch element, again without the queue id. The
  // doubled braces are fmt's escape for a single one, and the lone `{}` takes the record.
  EXPECT_EQ(text(ob::write_batch_body(health_at("id-2", 2000), {})),
            fmt::format(R"({{"batch":[{}],"producer_health":{{"producer":"desktop","queue_depth":0,)"
                        R"("head_age_ms":0,"dropped_since_ack":0}}}})",
                        kWorkerErrorAt2000));
  EXPECT_THAT(text(ob::write_batch_body(funnel_at("id-3", 1.5), {})), testing::HasSubstr(R"("timestamp":1.5,)"))
      << "a funnel stamp keeps its number form";

  // The body is a plain "{}" because only the address, the method and the headers are under test
  // here. Port 443 is the default for https and so does not show in the URL's text.
  const http::CloudRequest request = ob::build_ingest_request({"ingest.example", 443, "/ingest"},
                                                              desktop_core::util::secret::SecretBytes(kSecret),
                                                              http::WipingBytes(std::string_view("{}")));
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url.text(), "https://ingest.example/ingest");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers.entries()[0].name, "content-type");
  EXPECT_EQ(request.headers.entries()[0].value.view(), "application/json");
  EXPECT_EQ(request.headers.entries()[1].name, "x-app-secret");
  EXPECT_EQ(request.headers.entries()[1].value.view(), kSecret);
  // view() gives the real value that goes out, while formatting the same header gives only a
  // placeholder, so a header printed through fmt does not show the secret.
  EXPECT_EQ(fmt::format("{}", request.headers.entries()[1].value), "<redacted>");
}

// A 2xx reply is accepted when its counts are valid, even if it accepted 0 and rejected 3. A 400
// is rejected only when it accepted none and rejected at least one. Any other status or body in
// the table leaves the event to be tried again.
TEST(IngestReply, ClassTable) {
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    IngestOutcome outcome;
  };
  // Trailing spaces are allowed after a JSON value, so the padded body still parses and only its
  // length differs between the rows. The size must be at least the 27 bytes of kAck, or resize()
  // would cut it.
  const auto padded = [](std::size_t size) {
    std::string body(kAck);
    body.resize(size, ' ');
    return body;
  };
  // Counts may be written 1.0 or 0e0 but must be whole, not negative and not text, and `ignored`
  // is held to this too when present. `retryable` must be absent or false, so null means retry.
  // One byte order mark is skipped and a second is not. The cap of 4096 bytes counts the padding.
  const std::vector<Case> cases = {
      {200, std::string(kAck), IngestOutcome::accepted},
      {201, R"({"accepted":0,"rejected":3})", IngestOutcome::accepted},
      {299, R"({"accepted":1.0,"rejected":0e0,"ignored":2,"other":[1]})", IngestOutcome::accepted},
      {400, R"({"accepted":0,"rejected":1})", IngestOutcome::rejected},
      {400, R"({"accepted":0,"rejected":0})", IngestOutcome::retry},
      {400, R"({"accepted":1,"rejected":1})", IngestOutcome::retry},
      {503, std::string(kAck), IngestOutcome::retry},
      {199, std::string(kAck), IngestOutcome::retry},
      {300, std::string(kAck), IngestOutcome::retry},
      {401, R"({"accepted":0,"rejected":1})", IngestOutcome::retry},
      {200, std::nullopt, IngestOutcome::retry},
      {200, "", IngestOutcome::retry},
      {200, "accepted", IngestOutcome::retry},
      {200, "[1]", IngestOutcome::retry},
      {200, std::string(kAck) + std::string(kAck), IngestOutcome::retry},
      {200, R"({"accepted":1,"rejected":0,"retryable":true})", IngestOutcome::retry},
      {200, R"({"accepted":1,"rejected":0,"retryable":null})", IngestOutcome::retry},
      {200, R"({"accepted":1,"rejected":0,"retryable":false})", IngestOutcome::accepted},
      {200, R"({"accepted":-1,"rejected":0})", IngestOutcome::retry},
      {200, R"({"accepted":1.5,"rejected":0})", IngestOutcome::retry},
      {200, R"({"accepted":"1","rejected":0})", IngestOutcome::retry},
      {200, R"({"accepted":1})", IngestOutcome::retry},
      {200, R"({"rejected":0})", IngestOutcome::retry},
      {200, R"({"accepted":1,"rejected":0,"ignored":-2})", IngestOutcome::retry},
      {200, R"({"accepted":1,"rejected":0,"ignored":"2"})", IngestOutcome::retry},
      {200, "\xEF\xBB\xBF" + std::string(kAck), IngestOutcome::accepted},
      {200, "\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(kAck), IngestOutcome::retry},
      {200, " \r\n" + std::string(kAck) + "\t ", IngestOutcome::accepted},
      {200, R"({"accepted":1,"rejected":0,"note":")" "\xFF\xFE" R"("})", IngestOutcome::accepted},
      {200, padded(4096), IngestOutcome::accepted},
      {200, padded(4097), IngestOutcome::retry},
  };
  for (const Case& c : cases) {
    // The view points into the row's own string, which outlives the call. A missing body stays
    // distinct from an empty one on the way in, though both rows end in retry.
    const std::optional<std::string_view> body = c.body ? std::optional<std::string_view>(*c.body) : std::nullopt;
    EXPECT_EQ(ob::classify_ingest_reply(c.status, body), c.outcome) << c.status << " " << c.body.value_or("<none>");
  }

  // The length error is reported although the text is valid JSON, so an oversized body is not
  // taken for a malformed one.
  EXPECT_EQ(ob::parse_ingest_reply(padded(4097)).error(), ob::ReplyError::too_long);
  EXPECT_EQ(ob::parse_ingest_reply("{").error(), ob::ReplyError::not_json);
  // A byte that is not UTF-8 becomes U+FFFD, the bytes EF BF BD, and the reply is still read. The
  // outbox file is treated more strictly: there the same byte makes the document corrupt.
  const auto replaced = ob::parse_ingest_reply("\"\xFF\"");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced->if_string(), "\xEF\xBF\xBD");
}

// An outbox that delivers to the loopback server through the program's HTTPS port. The network and the file
// jobs run in real time; the virtual clock, which holds every deadline, moves only when a test moves it.
struct Delivery : OutboxFixture {
  // Stands before the tests' outboxes in lifetime, since delivering() asks it for the port that
  // goes into the ingest address.
  vq_test::HttpsServer server;
  std::shared_ptr<http::HttpPort> port = make_port();

  // The client trusts the test authority here, so the requests go through a real TLS handshake. If
  // the context cannot be made, the test is marked as failed and a null context is passed on,
  // because dereferencing the failed result would be undefined.
  static std::shared_ptr<http::HttpPort> make_port() {
    auto context = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    EXPECT_TRUE(context);
    return desktop_core::net::https::make_port(context ? *context : nullptr);
  }

  // Without a file the outbox lives in memory only, and events need not be on disk to be sent. The
  // scheme is a parameter for the one test that needs an address that is not https.
  std::shared_ptr<ob::Outbox> delivering(std::optional<std::filesystem::path> file = std::nullopt,
                                         std::string scheme = "https") {
    ob::OutboxParts p = parts(std::move(file));
    p.ingest = *desktop_core::net::url::parse(fmt::format("{}://127.0.0.1:{}/ingest", scheme, server.port()));
    // The 5 s limit one request and are counted on the virtual clock, so a held request stays open
    // for as long as a test leaves that clock alone.
    p.delivery = {port, desktop_core::util::secret::SecretBytes(kSecret), 5s};
    return ob::Outbox::create(std::move(p));
  }

  template <class Done>
  void run_until(Done done) {
    // The bound is taken from the real clock, because the virtual one stands still here and would
    // never end the loop.
    const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      // An io_context that has run out of work stays stopped, and run_for() would then return at
      // once without doing anything. The restart before each slice lets work that arrives later
      // from the network or the file jobs run.
      io.restart();
      io.run_for(2ms);
    }
    ASSERT_TRUE(done()) << "no end within the bound";
  }

  // Only starts the run; nothing moves until run_until() drives the io context. The caller keeps
  // the outbox and the context alive until the handle has finished.
  rt::JoinHandle<std::uint64_t> start(ob::Outbox& outbox, ob::OwnerContext& context,
                                      std::optional<rt::Instant> deadline = std::nullopt,
                                      rt::CancelToken token = rt::CancelToken()) {
    return rt::spawn(io.get_executor(), ob::deliver(outbox, context, deadline, std::move(token)),
                     {"tests", "delivery panicked"});
  }

  // One run to its end: the events it settled.
  std::uint64_t deliver(ob::Outbox& outbox, std::optional<rt::Instant> deadline = std::nullopt,
                        rt::CancelToken token = rt::CancelToken()) {
    ob::OwnerContext context;
    auto handle = start(outbox, context, deadline, std::move(token));
    run_until([&] { return handle.finished(); });
    auto outcome = handle.take();
    // The result is unwrapped twice, once for the task and once for what the run returned. A run
    // without a result reads as 0, like one that settled nothing, so the tests that expect 0 also
    // look at the queue, the requests or the log.
    return outcome && *outcome ? **outcome : 0;
  }

  // Reads the file and writes what is queued, as the owner's pass does before its delivery.
  void persist(ob::Outbox& outbox) {
    ob::OwnerContext context;
    // The load comes first, as in the owner's pass: it merges what the file holds with the queue
    // in memory, and the write then stores the result.
    run(ob::load_outbox_file(outbox, context));
    run(ob::finish_write(outbox, context));
    // Checks that the write has recorded ids as stored. Without them a delivery with a working
    // file would hold the events back, and the test would fail for the wrong reason.
    ASSERT_FALSE(outbox.lock_state()->persisted_ids.empty());
  }

  void queue(ob::Outbox& outbox, std::vector<ob::QueuedItem> items, std::uint64_t dropped = 0) {
    // The lock is held to the end of the function, so the new queue, the counter and the change
    // count appear together. The queue is replaced, not extended, and enqueue() is bypassed so
    // that a test can choose ids and stamps; the change count is therefore raised by hand.
    auto state = outbox.lock_state();
    state->document.queue.assign(items.begin(), items.end());
    state->document.dropped_since_ack = dropped;
    state->change += 1;
  }

  std::vector<std::string> queued_ids(ob::Outbox& outbox) { return ids_of(outbox.lock_state()->document.queue); }

  static Reply reply(std::uint16_t status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // The head is sent and the body waits at a hold that no test releases. A client that tries to
  // read the body gets stuck, so a run that ends by itself proves it did not wait for it. Each
  // call makes its own hold, so replies do not share one.
  static Reply held_body(Reply r) {
    r.hold_body = std::make_shared<vq_test::Hold>();
    return r;
  }
};

TEST_F(Delivery, EachRequestCarriesItsExactBytesAndTheSecretReachesNoLogLine) {
  // Fixes the time the ages are measured from and has to be set before the outbox is built. With
  // now = 5000, the first request reports the item at 2000 as 3000 ms old; the second has nothing
  // left behind it and reports 0.
  wall = std::make_shared<vq_test::FixedWallClock>(5000);
  auto outbox = delivering();
  queue(*outbox, {funnel_at("f", std::uint64_t{1000}), health_at("h", 2000)});
  // A reply set with on() stays in place and answers both requests, while one given to queue() is
  // used once.
  server.on("POST", "/ingest", reply(200, std::string(kAck)));
  EXPECT_EQ(deliver(*outbox), 2u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<std::string> bodies = {
      R"({"batch":[{"type":"meet_joined","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1000,)"
      R"("app_version":"3.0.2"}],"producer_health":{"producer":"desktop","queue_depth":1,"head_age_ms":3000,)"
      R"("dropped_since_ack":0}})",
      fmt::format(R"({{"batch":[{}],"producer_health":{{"producer":"desktop","queue_depth":0,"head_age_ms":0,)"
                  R"("dropped_since_ack":0}}}})",
                  kWorkerErrorAt2000)};
  // The size was asserted above, so `bodies[i]` stays in range. The order matters as well: the
  // item at the head of the queue is sent first.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = requests[i];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ingest");
    EXPECT_EQ(r.server_name, "") << "an address is no name to send";
    EXPECT_EQ(r.body, bodies[i]);
    EXPECT_THAT(r.values("content-type"), ElementsAre("application/json"));
    EXPECT_THAT(r.values("x-app-secret"), ElementsAre(std::string(kSecret)));
    // This header is not among the two that build_ingest_request() sets; it is added further down,
    // as are host and content-length.
    EXPECT_THAT(r.values("user-agent"), ElementsAre("node"));
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    // The match is exact and counts duplicates, so one more header, or one sent twice, fails the
    // test.
    EXPECT_THAT(names, testing::UnorderedElementsAre("host", "user-agent", "content-type", "x-app-secret",
                                                     "content-length"));
  }
  EXPECT_THAT(queued_ids(*outbox), IsEmpty());

  // A run that warns, under the same capture: no line or field holds the secret.
  queue(*outbox, {funnel_at("g", std::uint64_t{1000})});
  // A success status with `retryable` true is the reply that makes a run log a warning, which
  // gives the search below something to look through.
  server.on("POST", "/ingest", reply(200, R"({"accepted":1,"rejected":0,"retryable":true})"));
  EXPECT_EQ(deliver(*outbox), 0u);
  // Without this check the loop would pass on an empty log and prove nothing.
  ASSERT_FALSE(logs.lines().empty());
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

TEST_F(Delivery, TheRunEndsAtItsFirstRetryWithTheItemInPlace) {
  auto outbox = delivering(outbox_file());
  // Three items for two replies: "a" is accepted, "b" meets the 503 and ends the run, and "c" must
  // not be sent at all. This is why only two requests are expected.
  queue(*outbox, {funnel_item("a"), funnel_item("b"), funnel_item("c")});
  persist(*outbox);
  server.queue("POST", "/ingest", reply(200, std::string(kAck)));
  // Not read: a read of this body would wait at its hold until the item deadline, which never comes.
  server.queue("POST", "/ingest", held_body(reply(503, std::string(kAck))));

  EXPECT_EQ(deliver(*outbox), 1u);
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_THAT(queued_ids(*outbox), ElementsAre("b", "c"));
  EXPECT_THAT(file_text(outbox_file()), testing::HasSubstr(R"({"queue":[{"id":"b",)"))
      << "the settled event was written away before the next request";
  // A plain 503 is an ordinary retry and writes no log line.
  EXPECT_THAT(lines(), IsEmpty());
}

// Each run starts with 3 drops, and 2 more arrive while its first request is out, which makes 5.
// An accepted reply takes off the 3 that the request carried and leaves 2. A rejected reply
// settles the event too but takes nothing off, so 5 remain.
TEST_F(Delivery, OnlyAnAcceptedReplyLowersTheDropsAndByExactlyWhatItCarried) {
  struct Case {
    Reply reply;
    std::uint64_t dropped_after;
  };
  const std::vector<Case> cases = {{reply(200, std::string(kAck)), 2},
                                   {reply(400, R"({"accepted":0,"rejected":1})"), 5}};
  for (const Case& c : cases) {
    auto outbox = delivering();
    queue(*outbox, {funnel_item("a"), funnel_item("b")}, 3);
    Reply held = c.reply;
    // The server gets a copy of the reply, but both copies share this hold through the pointer, so
    // releasing it here lets the server's copy go on.
    held.hold_head = std::make_shared<vq_test::Hold>();
    server.queue("POST", "/ingest", held);
    // The second item meets a retry, so it stays queued and its request shows which count is
    // reported after the first reply.
    server.queue("POST", "/ingest", reply(503, ""));

    // The server serves both rows, so requests are counted from here and not from zero.
    const std::size_t before = server.requests().size();
    ob::OwnerContext context;
    auto handle = start(*outbox, context);
    // The server has the request before the counter is raised, so its body is certain to carry 3
    // and not 5.
    run_until([&] { return held.hold_head->reached() == 1; });
    outbox->lock_state()->document.dropped_since_ack += 2;  // drops while the request is out
    held.hold_head->release();
    run_until([&] { return handle.finished(); });

    EXPECT_EQ(handle.take()->value(), 1u);
    EXPECT_EQ(outbox->lock_state()->document.dropped_since_ack, c.dropped_after) << c.reply.status;
    EXPECT_THAT(queued_ids(*outbox), ElementsAre("b"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2);
    // In the format string `{}` is the number and the doubled brace after it a single one, giving
    // for example `:2}`. The closing brace keeps 2 from matching a longer number such as 25.
    EXPECT_THAT(requests.back().body, testing::HasSubstr(fmt::format(R"("dropped_since_ack":{}}})", c.dropped_after)))
        << "drops not acknowledged are reported again";
  }
}

TEST_F(Delivery, WhileTheFileCanBeWrittenOnlyEventsOnDiskAreSent) {
  struct Case {
    std::string name;
    bool with_file;
    bool write_failed;
    std::size_t sent;
  };
  // The second event is never on disk. It is held back only in the first row, where the file works
  // and a later write can still store it. After a failed write, or with no file at all, waiting
  // would not help, so both events go out.
  const std::vector<Case> cases = {
      {"file written", true, false, 1},
      {"last write failed", true, true, 2},
      {"no file", false, false, 2},
  };
  for (const Case& c : cases) {
    // A fresh directory for each row, so that no row loads the file written by the one before.
    vq_test::TempDir here;
    auto outbox = delivering(c.with_file ? std::optional(here / "analytics-outbox.json") : std::nullopt);
    queue(*outbox, {funnel_item("on-disk")});
    if (c.with_file) persist(*outbox);
    // The order is the point of the test: enqueued before persist(), this event would be stored as
    // well and the first row would send 2.
    ASSERT_TRUE(outbox->enqueue(funnel()));  // queued after the write: not on disk
    outbox->lock_state()->last_write_failed = c.write_failed;
    // Set by hand because the row without a file never went through persist(). All rows then start
    // from the same file state and differ only in what the table names.
    outbox->lock_state()->file_state = ob::FileState::ready;
    const std::size_t before = server.requests().size();
    server.on("POST", "/ingest", reply(200, std::string(kAck)));
    EXPECT_EQ(deliver(*outbox), c.sent) << c.name;
    EXPECT_EQ(server.requests().size() - before, c.sent) << c.name;
  }
}

TEST_F(Delivery, NothingIsSentPastTheRunDeadlineAfterTheTokenOrToAnAddressThatIsNotHttps) {
  // The server is ready to accept, so a request that did go out would be settled and show up in
  // the counts below.
  server.on("POST", "/ingest", reply(200, std::string(kAck)));
  auto outbox = delivering();
  queue(*outbox, {funnel_item("a")});
  EXPECT_EQ(deliver(*outbox, clock->now()), 0u) << "a deadline at now has passed";
  rt::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(deliver(*outbox, std::nullopt, cancelled), 0u);
  // The http address points at the same port, so even an attempt to connect would be counted by
  // the server.
  auto plain = delivering(std::nullopt, "http");
  queue(*plain, {funnel_item("a")});
  EXPECT_EQ(deliver(*plain), 0u);
  EXPECT_THAT(server.requests(), IsEmpty());
  // Zero connections is stronger than zero requests: the run stops before it opens a socket, not
  // merely before it sends.
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_THAT(queued_ids(*outbox), ElementsAre("a"));
}

// Whether an event is settled shows how its body was handled: an acknowledgement that is whole and
// within 4096 bytes removes it, and anything else leaves it in the queue. How the body is framed
// must make no difference.
TEST_F(Delivery, TheBodyIsReadFor2xxAnd400AndNeverPast4096Bytes) {
  const auto padded = [](std::size_t size) {
    std::string body(kAck);
    body.resize(size, ' ');
    return body;
  };
  const auto framed = [](Reply::Framing framing) {
    Reply r = reply(200, std::string(kAck));
    r.framing = framing;
    return r;
  };
  // `pieces` gives the sizes of the chunks. The row that settles uses 1000 and 3096, together
  // exactly 4096, so the cap must count the whole body and allow its last byte.
  const auto chunked = [](std::string body, std::vector<std::size_t> pieces) {
    Reply r = reply(200, std::move(body));
    r.framing = Reply::Framing::chunked;
    r.pieces = std::move(pieces);
    return r;
  };
  struct Case {
    std::string name;
    Reply reply;
    bool settled;
  };
  std::vector<Case> cases = {
      {"whole, 4096 bytes", reply(200, padded(4096)), true},
      {"whole, 4097 bytes", reply(200, padded(4097)), false},
      {"chunked to 4096 bytes", chunked(padded(4096), {1000, 3096}), true},
      {"close-delimited", framed(Reply::Framing::close), true},
      {"400 rejected", reply(400, R"({"accepted":0,"rejected":2})"), true},
      {"404", reply(404, std::string(kAck)), false},
      {"cut short", [] { Reply r = reply(200, std::string(kAck)); r.cut_after = 10; return r; }(), false},
  };
  // A read past the cap or of a body not read would wait at the hold: these end at once.
  Reply announced = held_body(reply(200, padded(6000)));
  // The announced 5000 bytes are already over 4096, so the run must give up on the head alone. The
  // body is held, so trying to read it first would leave the test hanging until its bound.
  announced.announced_length = 5000;
  cases.push_back({"announced past 4096, unread", announced, false});
  Reply growing = held_body(chunked(padded(4500), {4000, 200}));
  // The first chunk of 4000 fits, and the second brings the total to 4200, over the cap. The
  // server then holds back the last 300 bytes, so a client that waited for the end of the body
  // before checking its length would not finish.
  growing.hold_at = 4200;
  cases.push_back({"chunked past 4096, stopped at that chunk", growing, false});
  cases.push_back({"503, unread", held_body(reply(503, std::string(kAck))), false});

  for (const Case& c : cases) {
    auto outbox = delivering();
    queue(*outbox, {funnel_item("a")});
    server.queue("POST", "/ingest", c.reply);
    // The count of settled events and the queue must agree: an event counted as settled has left
    // the queue, and one that was not is still there.
    EXPECT_EQ(deliver(*outbox), c.settled ? 1u : 0u) << c.name;
    EXPECT_EQ(queued_ids(*outbox).size(), c.settled ? 0u : 1u) << c.name;
  }
  // One request for each row also means that no reply, however it failed, was tried a second time
  // within its run.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(Delivery, AHeldRequestEndsAtTheItemTimeOrTheToken) {
  for (const bool by_token : {false, true}) {
    auto outbox = delivering();
    queue(*outbox, {funnel_item("a")});
    Reply held = reply(200, std::string(kAck));
    held.hold_head = std::make_shared<vq_test::Hold>();
    server.queue("POST", "/ingest", held);

    ob::OwnerContext context;
    rt::CancelToken token;
    const rt::Instant started = clock->now();
    // The run deadline is 60 s away, so of the two limits only the 5 s for one request can end the
    // first round.
    auto handle = start(*outbox, context, started + 60s, token);
    // The clock may move only once the request has reached the server. Until then it has not
    // advanced at all, so the 5 s are counted from `started`.
    run_until([&] { return held.hold_head->reached() == 1; });
    if (by_token) {
      token.cancel();
    } else {
      // One millisecond short of the limit. The slices that follow give a timer that fires too
      // early the chance to show itself before the handle is checked.
      clock->advance(4999ms);
      for (int i = 0; i < 20; ++i) {
        io.restart();
        io.run_for(1ms);
      }
      EXPECT_FALSE(handle.finished()) << "5 s from the send";
      // Makes it 5000 ms in total, exactly the limit, so reaching it is enough to end the request.
      clock->advance(1ms);
    }
    run_until([&] { return handle.finished(); });
    // Both ways of stopping count as nothing settled, and the event keeps its place for a later
    // run.
    EXPECT_EQ(handle.take()->value(), 0u);
    EXPECT_THAT(queued_ids(*outbox), ElementsAre("a"));
    held.hold_head->release();
  }
}

TEST_F(Delivery, A2xxWithoutAnAcknowledgementWarnsOncePerRun) {
  const std::string warning =
      "WARN desktop_core::analytics::outbox: analytics outbox: a 2xx ingest reply without an acknowledgement; the "
      "event stays queued status=200 ack=false";
  auto outbox = delivering();
  queue(*outbox, {funnel_item("a"), funnel_item("b")});
  server.on("POST", "/ingest", reply(200, R"({"accepted":1,"rejected":0,"retryable":true})"));
  // Two runs, so two warnings and two requests: the first retry ends each run, and "b" is never
  // sent.
  EXPECT_EQ(deliver(*outbox), 0u);
  EXPECT_EQ(deliver(*outbox), 0u);
  EXPECT_THAT(lines(), ElementsAre(warning, warning));
  EXPECT_EQ(server.requests().size(), 2u) << "each run stops at its first retry";

  logs.clear();
  // The warning needs both a 2xx status and a body that parses as JSON. The first two replies lack
  // the JSON and the last two the status. These queued replies are used ahead of the standing one
  // set above, which would have warned.
  for (const Reply& silent : {reply(200, "ok"), reply(200, ""), reply(503, R"({"retryable":true})"),
                              reply(400, R"({"accepted":0,"rejected":0})")}) {
    server.queue("POST", "/ingest", silent);
    EXPECT_EQ(deliver(*outbox), 0u);
  }
  EXPECT_THAT(lines(), IsEmpty()) << "no JSON, or not a success";
}

}  // namespace
}  // namespace outbox_test
