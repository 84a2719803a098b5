/*
 * Follows an entitlement grant from a caller's acquire() through the fingerprint read, the POST
 * and the check of its answer to the cache, the refresh and the drop. The GrantService fixture
 * puts a latch before the HTTP port, a gate before the key reader and a virtual clock under both
 * time sources, so a test can stop the request at a chosen step. A test usually scripts an answer,
 * starts callers, lets the work settle and then compares the token, the number of sends, the log
 * and the service's state. Separate tests use real runtime threads and a real HTTPS server.
 */
#include "core/bridge/entitlement/service.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/runtime.hpp"
#include "core/rt/spawn.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace entitlement = desktop_core::bridge::entitlement;
namespace http = desktop_core::net::http;
namespace rt = desktop_core::rt;
using entitlement::EntitlementState;
using Token = std::optional<desktop_core::util::secret::SecretBytes>;
using namespace std::chrono_literals;

const std::string kKey(64, 'a');
const std::string kOtherKey(64, 'b');
// Has the form the answer check asks for: four segments divided by dots, the first of them vqe1.
const std::string kToken = "vqe1.abc.def.ghi";
// A prefix only; tests append the status or the kind of failure, such as "429" or "timeout".
const std::string kRefused = "WARN desktop_core::bridge::entitlement: entitlement refused status=";
const std::string kObtained = "INFO desktop_core::bridge::entitlement: entitlement obtained status=200";

// The lifetime is pasted into the JSON without quotes, so a case can pass 600.5, or a text by
// bringing its own quotes.
std::string answer(std::string_view token = kToken, std::string_view expires_in = "3600") {
  return std::string(R"({"token":")") + std::string(token) + R"(","expiresIn":)" + std::string(expires_in) + "}";
}

// Makes an absent token comparable and printable. The replacement lacks the dots of a real grant,
// so the two cannot be confused.
std::string text(const Token& token) { return token ? std::string(token->view()) : std::string("<none>"); }

// Answers the current key at once, or holds each read at the gate while `hold` is set.
class KeyReader final : public bridge::identity::FingerprintReader {
 public:
  explicit KeyReader(const rt::BlockingPool& pool) : gate(&pool) {}
  // Runs on a pool thread while the test thread calls set(), hence the lock and the atomics. The
  // key is fetched after the gate, so a held read returns the key that is current when it is let
  // through.
  std::expected<std::string, bridge::identity::ReadFailure> read() const override {
    ++reads;
    if (hold.load()) gate.wait();
    std::lock_guard guard(lock);
    return key;
  }
  void set(std::string k) {
    std::lock_guard guard(lock);
    key = std::move(k);
  }
  mutable vq_test::Gate gate;
  std::atomic<bool> hold{false};
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex lock;
  std::string key = kKey;
};

// The service clock, moving with the monotonic one from a fixed reading.
class FollowingWall final : public desktop_core::store::config_store::WallClock {
 public:
  // from_ is read through clock_, as the parameter has been moved from by then. That works because
  // clock_ is declared before from_ and members are initialised in that order.
  FollowingWall(std::shared_ptr<rt::Clock> clock, std::uint64_t start_ms)
      : clock_(std::move(clock)), from_(clock_->now()), start_ms_(start_ms) {}
  // With a start of 1'800'000'000'000, advancing the clock by 299 s gives 1'800'000'299'000, so
  // expiry times in wall time and waits in monotonic time agree.
  std::uint64_t now_ms() const override {
    return start_ms_ + static_cast<std::uint64_t>(
                           std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - from_).count());
  }

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant from_;
  std::uint64_t start_ms_;
};

// The fake port behind a latch: while held, every send waits until release().
class LatchedPort final : public http::HttpPort {
 public:
  asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> send(http::CloudRequest request,
                                                                            http::RequestBounds bounds) override {
    // Counted before the latch, so a test can see that a request was started while its answer is
    // still held back.
    ++sends;
    if (held) {
      // Taken as a copy because release() puts a fresh token in latch_, while this send has to
      // wake on the one it began to wait for.
      const rt::CancelToken latch = latch_;
      // The wait runs under the request's own bounds, so a deadline or a cancellation ends a held
      // send just as it would end a real one.
      auto opened = co_await http::run_request(bounds, wait(latch));
      if (!opened) co_return std::unexpected(opened.error());
    }
    // The script is consulted only after the latch, which is why tests may script the answer
    // between starting a caller and releasing the port.
    co_return co_await fake.send(std::move(request), std::move(bounds));
  }
  // A cancelled token stays cancelled, so it is replaced here. Otherwise the next held send would
  // pass straight through.
  void release() {
    held = false;
    latch_.cancel();
    latch_ = rt::CancelToken();
  }
  vq_test::FakeHttpPort fake;
  std::atomic<std::size_t> sends{0};
  std::atomic<bool> held{false};

 private:
  // The zero has no meaning; run_request() just needs a result to hand back.
  static asio::awaitable<std::expected<int, int>> wait(rt::CancelToken latch) {
    co_await latch.cancelled();
    co_return 0;
  }
  rt::CancelToken latch_;
};

vq_test::FakeAnswer ok(std::string body) { return {200, {}, {vq_test::FakeBodyStep::data(std::move(body))}, {}}; }

struct GrantService : testing::Test {
  // The members declared further down are all initialised before this body runs, so the service
  // can be built from them here. Some tests replace it later with one that has other endpoints or
  // another port.
  GrantService() {
    auto endpoints = std::make_shared<net::CloudEndpoints>();
    endpoints->speech_host = "speech.test";
    endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
    endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    service = entitlement::EntitlementService::make({port, scope, identity, wall, clock, endpoints});
  }
  // The order matters. A read blocked at the gate occupies a pool thread and a held send keeps a
  // coroutine waiting, so both are let go before the work is settled and the pool is shut down.
  ~GrantService() override {
    reader->hold = false;
    reader->gate.open();
    port->release();
    vq_test::settle(io, pool);
    pool.shutdown();
  }

  // Returns once the caller can get no further by itself: it has finished, or it waits for the
  // port, the gate or the clock. The deadline is absolute, the clock's present reading plus the
  // time left.
  rt::JoinHandle<Token> start(rt::Duration left = 8s, bool force = false) {
    auto handle = rt::spawn(io.get_executor(), entitlement::acquire(service, clock->now() + left, force),
                            {"tests::entitlement", "acquire panicked"});
    settle();
    return handle;
  }
  static Token result(rt::JoinHandle<Token>& handle) {
    auto outcome = handle.take();
    // An empty outcome means the task has not ended, and an outcome without a value that it
    // failed. Both are reported here, so that they do not pass for a legitimate missing token.
    if (!outcome || !outcome->has_value()) {
      ADD_FAILURE() << "acquire did not end";
      return std::nullopt;
    }
    return std::move(**outcome);
  }
  // For calls that must finish without help. While the port is held it fits only callers that the
  // cache or a failure record can answer.
  Token acquire(rt::Duration left = 8s, bool force = false) {
    auto handle = start(left, force);
    EXPECT_TRUE(handle.finished());
    return result(handle);
  }
  // The gate is passed along because a read waiting there would otherwise count as pool work that
  // never ends. The assertion leaves only this function, so the test goes on after a failure.
  void settle() { ASSERT_TRUE(vq_test::settle(io, pool, &reader->gate)); }
  void advance(rt::Duration d) {
    clock->advance(d);
    settle();
  }
  template <class F>
  auto state(F&& read) {
    // The callback gets the state by reference, but its result is returned by value, so nothing
    // from the state is used after with_state() has returned.
    return service->with_state([&](EntitlementState& s, entitlement::AfterUnlock&) { return read(s); });
  }
  bool cached() {
    return state([](EntitlementState& s) { return s.cached.has_value(); });
  }

  // A transport link whose end the test controls.
  struct Transport {
    explicit Transport(asio::io_context& io)
        : closed(rt::make_watch<bool>(false)),
          death(rt::make_watch<std::uint8_t>(bridge::bridges::kNoReason)),
          close(rt::make_watch<std::uint8_t>(bridge::bridges::kNoReason)),
          link(bridge::bridges::TransportLink::make({closed.second, death.second, close.second}, io.get_executor())) {}
    // The senders have to live as long as the link should, as losing one of them counts as an end.
    // Sending true on closed is how a test plays the detach.
    std::pair<rt::WatchSender<bool>, rt::WatchReceiver<bool>> closed;
    std::pair<rt::WatchSender<std::uint8_t>, rt::WatchReceiver<std::uint8_t>> death;
    std::pair<rt::WatchSender<std::uint8_t>, rt::WatchReceiver<std::uint8_t>> close;
    std::shared_ptr<bridge::bridges::TransportLink> link;
  };
  std::unique_ptr<Transport> attach() {
    // The caller has to keep the result: dropping it destroys the link and so ends the attachment.
    // The prefetch has run as far as it can when this returns.
    auto transport = std::make_unique<Transport>(io);
    service->attach(*transport->link);
    settle();
    return transport;
  }

  vq_test::LogCapture logs;
  asio::io_context io;
  // The declaration order is a dependency order: wall reads the clock when built, the reader needs
  // the pool, and the identity needs the reader, the pool and the clock.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  std::shared_ptr<FollowingWall> wall = std::make_shared<FollowingWall>(clock, 1'800'000'000'000);
  rt::BlockingPool pool{2, "test-pool"};
  std::shared_ptr<KeyReader> reader = std::make_shared<KeyReader>(pool);
  std::shared_ptr<const bridge::identity::Identity> identity = std::make_shared<const bridge::identity::Identity>(
      "device-1", reader, bridge::identity::ReadRunner{io.get_executor(), &pool, clock});
  std::shared_ptr<bridge::scope::BridgeScope> scope = std::make_shared<bridge::scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<LatchedPort> port = std::make_shared<LatchedPort>();
  std::shared_ptr<entitlement::EntitlementService> service;
};

TEST_F(GrantService, TheAnswerCheckTakesOnlyTheGrantForm) {
  struct Case {
    std::string name;
    std::string body;
    bool taken;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // The limits are tested on both sides: lifetimes of 600 and 3600 pass, 599 and 3601 do not. The
  // prefix "vqe1.abc.def." has 13 bytes, so 1024 - 13 more give a token of exactly 1024, the
  // longest taken. The 16385 bytes are reached with spaces after the object, so only the size can
  // be at fault there. A repeated field is refused even if both values agree.
  const std::vector<Case> cases = {
      {"600", answer(kToken, "600"), true},
      {"3600", answer(kToken, "3600"), true},
      {"599", answer(kToken, "599"), false},
      {"3601", answer(kToken, "3601"), false},
      {"600.5", answer(kToken, "600.5"), false},
      {"whole float", answer(kToken, "600.0"), true},
      {"backslash elsewhere", R"({"token":"vqe1.abc.def.ghi","expiresIn":600,"x":"a\/b"})", false},
      {"16385 bytes", answer() + std::string(16385 - answer().size(), ' '), false},
      {"1025-byte token", answer("vqe1.abc.def." + std::string(1025 - 13, 'g')), false},
      {"1024-byte token", answer("vqe1.abc.def." + std::string(1024 - 13, 'g')), true},
      {"three segments", answer("vqe1.abc.def"), false},
      {"five segments", answer("vqe1.abc.def.ghi.jkl"), false},
      {"first segment", answer("vqe2.abc.def.ghi"), false},
      {"33-character second", answer("vqe1." + std::string(33, 'b') + ".def.ghi"), false},
      {"32-character second", answer("vqe1." + std::string(32, 'b') + ".def.ghi"), true},
      {"segment byte", answer("vqe1.a+c.def.ghi"), false},
      {"byte order mark and white space", bom + " \t\r\n" + answer(), true},
      {"token twice", R"({"token":"vqe1.abc.def.ghi","token":"vqe1.abc.def.ghi","expiresIn":600})", false},
      {"expiresIn twice", R"({"token":"vqe1.abc.def.ghi","expiresIn":600,"expiresIn":600})", false},
      {"expiresIn as text", answer(kToken, "\"600\""), false},
  };
  // Each case under a key of its own, so that no failure record or cached grant of another case answers it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    reader->set(c.name);
    port->fake.script(ok(c.body));
    const Token token = acquire();
    EXPECT_EQ(token.has_value(), c.taken);
    EXPECT_TRUE(logs.contains(c.taken ? kObtained : kRefused + "bad_response"));
  }
  // One send for each case confirms that none was answered from a stored grant or failure.
  EXPECT_EQ(port->sends, cases.size());
}

TEST_F(GrantService, ARefusedRequestBlocksTheKeyFor60Seconds) {
  struct Case {
    vq_test::FakeOutcome outcome;
    std::string status;
  };
  // The redirect is not followed and is logged as "network", while other refused statuses appear
  // with their number.
  const std::vector<Case> cases = {
      {vq_test::FakeAnswer{429, {}, {}, {}}, "429"},
      {vq_test::FakeAnswer{500, {}, {}, {}}, "500"},
      {vq_test::FakeAnswer{302, {{"location", "/x"}}, {}, {}}, "network"},
      {http::HttpFailure::timeout, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // A key for each case keeps the block and the grant left by the case before from deciding this
    // one.
    reader->set("key " + c.status);
    logs.clear();
    const std::size_t before = port->sends;
    port->fake.script(c.outcome);
    EXPECT_EQ(text(acquire()), "<none>");
    EXPECT_TRUE(logs.contains(kRefused + c.status));
    // Force skips a cached grant but not the failure record, so neither call may reach the port.
    for (const bool force : {false, true}) EXPECT_EQ(text(acquire(8s, force)), "<none>");
    EXPECT_EQ(port->sends, before + 1);
    // The block lasts exactly 60000 ms: at 59999 the caller is still refused, and the one
    // millisecond after that lets a new request through.
    advance(59999ms);
    EXPECT_EQ(text(acquire()), "<none>");
    advance(1ms);
    port->fake.script(ok(answer()));
    EXPECT_EQ(text(acquire()), kToken);
    EXPECT_EQ(port->sends, before + 2);
  }
}

// A grant of 899 s schedules no refresh. One of 3600 s is refreshed after 2700 s, with 900 s of
// its life left: nothing is sent at 2699 s, and one second later the third request goes out
// without any caller.
TEST_F(GrantService, TheRefreshComesAbout2700SecondsAfterALongGrantOnly) {
  port->fake.script(ok(answer(kToken, "899")));
  auto transport = attach();  // the prefetch asks
  EXPECT_EQ(port->sends, 1u);
  EXPECT_TRUE(cached());
  EXPECT_FALSE(state([](EntitlementState& s) { return s.refresh.has_value(); }));

  service->drop_grant_if_current(kToken);  // so that the next attach's prefetch asks
  port->fake.script(ok(answer(kToken, "3600")));
  auto second = attach();
  EXPECT_EQ(port->sends, 2u);
  EXPECT_TRUE(state([](EntitlementState& s) { return s.refresh.has_value(); }));
  // Scripted before the clock moves, since the refresh takes its answer during advance().
  port->fake.script(ok(answer("vqe1.abc.def.new", "3600")));
  advance(2699s);
  EXPECT_EQ(port->sends, 2u);
  advance(1s);
  EXPECT_EQ(port->sends, 3u);
  EXPECT_EQ(text(acquire()), "vqe1.abc.def.new");
}

TEST_F(GrantService, ConcurrentCallersShareOneRequestAndAnotherKeyReplacesIt) {
  port->held = true;
  auto first = start();
  auto second = start();
  // The second caller joined the request of the first, so a single answer serves both.
  EXPECT_EQ(port->sends, 1u);
  port->fake.script(ok(answer()));
  port->release();
  settle();
  EXPECT_EQ(text(result(first)), kToken);
  EXPECT_EQ(text(result(second)), kToken);

  // A caller with another key replaces the in-flight request; its waiter gets none.
  port->held = true;
  reader->set(kOtherKey);
  // Both callers use force because the grant for kKey is cached by now and would satisfy the
  // second without a request.
  auto replaced = start(8s, true);
  reader->set(kKey);
  auto replacing = start(8s, true);
  EXPECT_EQ(port->sends, 3u);
  // The replaced caller is finished while the port is still held: it is told at once and does not
  // wait for an answer that no longer concerns it.
  EXPECT_TRUE(replaced.finished());
  EXPECT_EQ(text(result(replaced)), "<none>");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::bridge::entitlement: entitlement request cancelled superseded=true"));
  port->fake.script(ok(answer("vqe1.abc.def.two")));
  port->release();
  settle();
  EXPECT_EQ(text(result(replacing)), "vqe1.abc.def.two");
}

TEST_F(GrantService, ADetachOrTheDrainDuringARequestStoresNothing) {
  port->held = true;
  auto transport = attach();
  EXPECT_EQ(port->sends, 1u);
  // The transport ends while its prefetch is under way. The answer still arrives and is logged as
  // obtained, but nothing is stored for a link that has gone.
  transport->closed.first.send(true);
  settle();
  port->fake.script(ok(answer()));
  port->release();
  settle();
  EXPECT_TRUE(logs.contains(kObtained));
  EXPECT_FALSE(cached());

  // The drain while the answer waits for the second fingerprint read.
  port->held = true;
  auto waiting = start();
  // Set only after start() has settled, so the first fingerprint read is already done. The gate
  // then catches the second one, which follows the answer and precedes the storing.
  reader->hold = true;
  port->fake.script(ok(answer()));
  port->release();
  settle();
  // The drain begins while the answer is in hand but unstored. Once the gate opens, the request
  // has to notice the drain and leave no grant, no failure record and no in-flight entry.
  auto drained = rt::spawn(io.get_executor(), scope->drain_bridge_services(1s), {"tests::entitlement", "drain"});
  settle();
  reader->hold = false;
  reader->gate.open();
  settle();
  EXPECT_TRUE(drained.finished());
  EXPECT_EQ(text(result(waiting)), "<none>");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::bridge::entitlement: entitlement request cancelled by the drain"));
  EXPECT_FALSE(cached());
  EXPECT_FALSE(state([](EntitlementState& s) { return s.failure.has_value() || s.in_flight.has_value(); }));
}

TEST_F(GrantService, AnAttachClearsTheFailureRecord) {
  port->fake.script(vq_test::FakeAnswer{500, {}, {}, {}});
  // The second call shows that the failure record is in force, as it adds no send. The attach that
  // follows must clear it, or its prefetch would be blocked for the rest of the 60 seconds.
  EXPECT_EQ(text(acquire()), "<none>");
  EXPECT_EQ(text(acquire()), "<none>");
  EXPECT_EQ(port->sends, 1u);
  port->fake.script(ok(answer()));
  auto transport = attach();
  EXPECT_EQ(port->sends, 2u);
  EXPECT_EQ(text(acquire()), kToken);
}

// A build without a speech host or without its secret could never send the request: an attach and a caller ask
// nothing, read no fingerprint and log nothing.
TEST_F(GrantService, WithoutTheSpeechServiceNothingIsAskedOrRead) {
  // The first round has the secret but no host, the second the host but no secret; either gap
  // alone is enough to keep the service silent.
  for (const bool has_host : {false, true}) {
    auto endpoints = std::make_shared<net::CloudEndpoints>();
    if (has_host) endpoints->speech_host = "speech.test";
    else endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
    service = entitlement::EntitlementService::make({port, scope, identity, wall, clock, endpoints});
    auto transport = attach();
    EXPECT_EQ(text(acquire()), "<none>");
    EXPECT_EQ(reader->reads, 0);
    EXPECT_EQ(port->sends, 0u);
    EXPECT_THAT(logs.lines(), testing::IsEmpty());
  }
}

TEST_F(GrantService, TheCacheServesWithMoreThan300SecondsLeft) {
  port->fake.script(ok(answer(kToken, "600")));
  EXPECT_EQ(text(acquire()), kToken);
  advance(299s);  // 301 s left
  EXPECT_EQ(text(acquire()), kToken);
  EXPECT_EQ(port->sends, 1u);
  advance(2s);  // 299 s left: a request, waited for
  port->held = true;
  // The old grant is still valid for 299 s, yet the caller is made to wait for the new one and is
  // not given the old.
  auto waiting = start();
  EXPECT_EQ(port->sends, 2u);
  EXPECT_FALSE(waiting.finished());
  port->fake.script(ok(answer("vqe1.abc.def.new", "600")));
  port->release();
  settle();
  EXPECT_EQ(text(result(waiting)), "vqe1.abc.def.new");
}

TEST_F(GrantService, ForceAsksWhileOthersGetTheCache) {
  port->fake.script(ok(answer()));
  EXPECT_EQ(text(acquire()), kToken);
  port->held = true;
  auto forced = start(8s, true);
  EXPECT_EQ(port->sends, 2u);
  // The forced request is still held, so this caller can finish only because the cached grant
  // stays in place until a new one arrives.
  EXPECT_EQ(text(acquire()), kToken);
  port->fake.script(ok(answer("vqe1.abc.def.new")));
  port->release();
  settle();
  EXPECT_EQ(text(result(forced)), "vqe1.abc.def.new");
}

TEST_F(GrantService, TheWaitKeepsToTheDeadline) {
  // With no time left the caller gets nothing and no request is started on its behalf.
  EXPECT_EQ(text(acquire(0s)), "<none>");
  EXPECT_EQ(port->sends, 0u);
  port->held = true;
  // Both callers share one request but keep their own limits: the short one gives up at its 1500
  // ms. The long one has 8 s left but waits 3 s at most: 1499 + 1 + 1499 ms is still 1 ms short of
  // that.
  auto short_one = start(1500ms);
  auto long_one = start(8s);
  EXPECT_EQ(port->sends, 1u);
  advance(1499ms);
  EXPECT_FALSE(short_one.finished());
  advance(1ms);
  EXPECT_EQ(text(result(short_one)), "<none>");
  advance(1499ms);  // 3 s at most
  EXPECT_FALSE(long_one.finished());
  advance(1ms);
  EXPECT_EQ(text(result(long_one)), "<none>");
}

TEST_F(GrantService, DroppingThePresentedGrantAndThePublishedOne) {
  port->fake.script(ok(answer(kToken, "600")));
  auto transport = attach();
  ASSERT_TRUE(cached());
  // Differs from the cached grant in its last byte only. A caller that presents an outdated grant
  // must not remove the one that has since replaced it.
  service->drop_grant_if_current("vqe1.abc.def.ghj");
  EXPECT_TRUE(cached());
  service->drop_grant_if_current(kToken);
  EXPECT_FALSE(cached());
  port->fake.script(ok(answer(kToken, "600")));
  EXPECT_EQ(text(acquire()), kToken);
  EXPECT_EQ(port->sends, 2u);

  service->drop_grant_if_current(kToken);  // no request may refill it below
  // The published grant outlives both the drop from the cache and its own 600 s. It is still
  // handed out 14 minutes after expiry and is gone at 16, when the state no longer points to it
  // either.
  advance(600s + 14min);
  EXPECT_EQ(text(service->published_grant()), kToken);
  advance(2min);
  EXPECT_EQ(text(service->published_grant()), "<none>");
  EXPECT_FALSE(state([](EntitlementState& s) { return s.published != nullptr; }));
}

TEST(GrantStatus, OnlyOneExactHeaderCounts) {
  struct Case {
    std::vector<std::string> values;
    std::optional<entitlement::EntitlementStatus> status;
  };
  // The value is compared as it stands, without folding case or trimming. Two headers count as
  // none even if they agree, so a doubtful answer does not cost the caller its grant.
  const std::vector<Case> cases = {
      {{"invalid"}, entitlement::EntitlementStatus::invalid},
      {{"expired"}, entitlement::EntitlementStatus::expired},
      {{"Invalid"}, std::nullopt},
      {{" invalid"}, std::nullopt},
      {{"invalid", "invalid"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    http::HeaderMap headers;
    for (const std::string& v : c.values) headers.add("X-Entitlement-Status", v);
    EXPECT_EQ(entitlement::read_status_header(headers), c.status) << testing::PrintToString(c.values);
  }
}

TEST(GrantFailureText, NamesTheStatusOrTheKind) {
  using Kind = entitlement::GrantFailure::Kind;
  EXPECT_EQ(entitlement::GrantFailure::of_status(403).display(), "403");
  EXPECT_EQ(entitlement::GrantFailure::of(Kind::bad_response).display(), "bad_response");
  EXPECT_EQ(entitlement::GrantFailure::of(Kind::timeout).display(), "timeout");
  // The same 60 seconds for which a refused request blocks its key.
  EXPECT_EQ(entitlement::GrantFailure::of(Kind::network).retry_delay_ms, 60000u);
}

// An answer at once, on the runtime's threads.
class AnswerPort final : public http::HttpPort {
 public:
  asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> send(http::CloudRequest,
                                                                            http::RequestBounds bounds) override {
    // Atomic, since the runtime may run sends on different threads. The port never holds a request
    // back, so callers meet the service at whatever stage it has reached.
    ++sends;
    co_return vq_test::fake_answer(ok(answer()), std::move(bounds));
  }
  std::atomic<std::size_t> sends{0};
};

TEST(GrantServiceThreads, FiftyCallersAtOnceMakeOnePost) {
  auto runtime = rt::Runtime::build();
  ASSERT_TRUE(runtime);
  rt::Runtime& rt_ = **runtime;
  auto reader = std::make_shared<KeyReader>(rt_.blocking());
  auto clock = rt::steady_clock();
  auto identity = std::make_shared<const bridge::identity::Identity>(
      "device-1", reader, bridge::identity::ReadRunner{rt_.executor(), &rt_.blocking(), clock});
  auto scope = std::make_shared<bridge::scope::BridgeScope>(rt_.executor(), clock);
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->speech_host = "speech.test";
  endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
  auto port = std::make_shared<AnswerPort>();
  auto service = entitlement::EntitlementService::make({port, scope, identity, nullptr, clock, endpoints});
  std::vector<rt::JoinHandle<Token>> handles;
  for (int i = 0; i < 50; ++i) {
    // Spawned on the runtime's executor while earlier callers may already be running. Depending on
    // timing, a caller starts the request, joins it or finds the grant in the cache.
    handles.push_back(rt::spawn(rt_.executor(), entitlement::acquire(service, clock->now() + 8s, false),
                                {"tests::entitlement", "acquire panicked"}));
  }
  for (auto& handle : handles) {
    auto outcome = handle.wait_blocking();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(text(*outcome), kToken);
  }
  // Just one POST in every interleaving, so the check of the cache and the claim of the in-flight
  // place must not be separable by another caller.
  EXPECT_EQ(port->sends, 1u);
  // The threads are stopped while the service, scope and port are alive. These are declared after
  // the runtime and would otherwise be destroyed before it.
  rt_.shutdown();
}

TEST_F(GrantService, ThePostAsTheSpeechHostSeesIt) {
  vq_test::HttpsServer server;
  vq_test::Reply reply;
  reply.body = answer();
  server.on("POST", "/v1/entitlement", reply);
  // The client trusts the test authority, so the handshake with the local server goes through
  // ordinary certificate checks.
  auto tls = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
  ASSERT_TRUE(tls);
  auto endpoints = std::make_shared<net::CloudEndpoints>();
  endpoints->speech_host = "127.0.0.1";
  endpoints->speech_port = server.port();
  endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
  endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
  service = entitlement::EntitlementService::make(
      {desktop_core::net::https::make_port(*tls), scope, identity, wall, clock, endpoints});
  auto handle = rt::spawn(io.get_executor(), entitlement::acquire(service, clock->now() + 8s, false),
                          {"tests::entitlement", "acquire panicked"});
  // Real sockets need real time, so the limit is taken from the steady clock. The fixture's clock
  // stands still here and the caller's 8 s never run down.
  const auto give_up = std::chrono::steady_clock::now() + vq_test::kPatience;
  while (!handle.finished() && std::chrono::steady_clock::now() < give_up) {
    // A context that ran out of work counts as stopped, and run_for() would return at once without
    // this call.
    io.restart();
    io.run_for(5ms);
  }
  ASSERT_TRUE(handle.finished());
  EXPECT_EQ(text(result(handle)), kToken);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const vq_test::RecordedRequest& seen = requests.front();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/entitlement");
  // The two secrets differ, so this shows that the speech service's own one is sent, and exactly
  // once.
  EXPECT_EQ(seen.values("x-app-secret"), std::vector<std::string>{"speech-secret"});
  EXPECT_EQ(seen.values("x-device-id"), std::vector<std::string>{"device-1"});
  EXPECT_EQ(seen.values("user-agent"), std::vector<std::string>{"node"});
  // The POST has no body and so names no content type. It also presents no grant, since a grant is
  // what it asks for.
  EXPECT_TRUE(seen.values("content-type").empty());
  EXPECT_TRUE(seen.values("x-entitlement").empty());
  EXPECT_EQ(seen.body, "");
}

}  // namespace
