/*
 * Drives voice requests through the bridge on virtual time and collects the texts that go out on
 * the wire. A test scripts the ports, calls start(), then hands a request to deliver() and reads
 * the outcome with replies() or, when a delay has to pass, replies_after(). The grant service and
 * the voice API each send through a DelayedPort, so a test chooses both the answer and the time it
 * takes. All parts share one io_context, one clock and one pool, which are settled after each step
 * so that checks see finished work.
 */
#pragma once

// The voice bridge over the link fixture: a transport on the virtual clock, the grant service with a fake port of
// its own, and the API host's fake port whose sends can each be held back by a scripted time.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/voice/voice_bridge.hpp"
#include "core/json/reader.hpp"
#include "core/net/http/exchange.hpp"
#include "core/rt/blocking.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace vq_voice_test {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::net::http;
namespace rt = desktop_core::rt;
namespace voice = desktop_core::bridge::voice;
using namespace std::chrono_literals;

// The fake port behind scripted delays: the n-th send takes the n-th outcome and waits its delay on the clock
// (within its bounds) before the fake answers it.
class DelayedPort final : public http::HttpPort {
 public:
  explicit DelayedPort(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  // Outcomes are used in the order they are added, one per send. The default delay of zero skips
  // the clock in send(), so such an answer comes without moving time.
  void script(vq_test::FakeOutcome outcome, rt::Duration delay = {}) {
    std::lock_guard guard(lock_);
    scripted_.push_back({delay, std::move(outcome)});
  }
  asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> send(http::CloudRequest request,
                                                                            http::RequestBounds bounds) override {
    // With nothing scripted this default stays, and the send ends as a network failure without
    // waiting.
    Scripted next{{}, http::HttpFailure::network};
    {
      // The lock ends with this block, before the first co_await: a std::mutex must not stay held
      // while a coroutine is suspended.
      std::lock_guard guard(lock_);
      if (!scripted_.empty()) {
        next = std::move(scripted_.front());
        scripted_.pop_front();
      }
    }
    if (next.delay > rt::Duration::zero()) {
      // `bounds` is copied here because the fake still needs it below. A request that its bounds
      // end during the wait has already used up its scripted outcome, and the fake does not see
      // it.
      auto waited = co_await http::run_request(bounds, sleep(clock_, next.delay));
      if (!waited) co_return std::unexpected(waited.error());
    }
    // The outcome goes in only after the wait, so delays cannot swap answers: with 5 s and then 1
    // s scripted, the second send reaches the fake first and still takes the second outcome.
    fake.script(std::move(next.outcome));  // taken at once by this send: nothing runs in between
    co_return co_await fake.send(std::move(request), std::move(bounds));
  }
  // Add outcomes through script() above rather than here, since send() puts one into the fake for
  // each request it passes on.
  vq_test::FakeHttpPort fake;

 private:
  // Takes the clock by value, so the coroutine itself keeps it alive during the wait. The 0
  // carries no meaning; the caller looks only for an error.
  static asio::awaitable<std::expected<int, int>> sleep(std::shared_ptr<rt::Clock> clock, rt::Duration d) {
    (void)co_await clock->sleep_for(d);
    co_return 0;
  }
  std::shared_ptr<rt::Clock> clock_;
  struct Scripted {
    rt::Duration delay;
    vq_test::FakeOutcome outcome;
  };
  std::mutex lock_;
  std::deque<Scripted> scripted_;
};

// Gives the same 64 characters on every read, so the identity does not depend on the machine that
// runs the tests.
class SameKey final : public bridge::identity::FingerprintReader {
 public:
  std::expected<std::string, bridge::identity::ReadFailure> read() const override { return std::string(64, 'k'); }
};

inline vq_test::FakeAnswer answer(std::uint16_t status, std::string body,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {status, std::move(headers), {vq_test::FakeBodyStep::data(std::move(body))}, {}};
}
// The token is put in without escaping, so it must hold no quote or backslash.
inline vq_test::FakeAnswer grant_answer(std::string_view token) {
  return answer(200, R"({"token":")" + std::string(token) + R"(","expiresIn":3600})");
}

// `rest` goes in just before the closing brace and must bring its own leading comma: type "a", id
// "1" and rest `,"x":2` give {"type":"a","id":"1","x":2}.
inline std::string request(std::string_view type, std::string_view id, std::string_view rest = "") {
  return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) + "\"" + std::string(rest) + "}";
}
inline std::string preview_request(std::string_view id) {
  return request("voice-preview-request", id, R"(,"voiceId":"studio:en-abcd","language":"en")");
}
inline std::string error_reply(std::string_view type, std::string_view id, std::string_view code) {
  return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) + R"(","ok":false,"error":")" +
         std::string(code) + "\"}";
}

struct VoiceFixture : testing::Test {
  VoiceFixture() {
    endpoints->api_host = "api.test";
    endpoints->speech_host = "speech.test";
    endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
  }
  ~VoiceFixture() override {
    // The order matters: the close comes first, settling then runs what it set off while the
    // members still exist, and the pool stops last because settling uses it.
    wire.transport->hard_close();
    vq_test::settle(io, pool);
    pool.shutdown();
  }

  // Builds the services and attaches the grant service (its prefetch asks the grant port at once) and the
  // attachment the tests drive.
  void start(std::shared_ptr<http::HttpPort> api_port = nullptr, std::shared_ptr<http::HttpPort> grant_port = nullptr) {
    service = bridge::entitlement::EntitlementService::make(
        {grant_port ? grant_port : grants, scope, identity, nullptr, clock, endpoints});
    shared = std::make_shared<const voice::VoiceShared>(
        voice::VoiceShared{"device-1", api_port ? api_port : api, service, endpoints, clock});
    link = bridge::bridges::TransportLink::make(*wire.transport, io.get_executor());
    service->attach(*link);
    at = std::make_shared<voice::VoiceAttachment>();
    at->shared = shared;
    at->link = link;
    at->transport = wire.transport;
    // Settling is given no clock and so cannot move time: a grant scripted with a delay is still
    // under way when start() returns.
    settle();
  }
  // A failed ASSERT_TRUE leaves only this method; the caller runs on.
  void settle() { ASSERT_TRUE(vq_test::settle(io, pool)); }

  void deliver(voice::VoiceKind kind, std::string_view text) {
    auto value = desktop_core::json::parse(text);
    ASSERT_TRUE(value) << text;
    voice::VoiceBridge::on_request(at, kind, *value);
    settle();
  }
  std::vector<std::string> replies() {
    settle();
    for (std::string& text : wire.sent()) sent.push_back(std::move(text));
    // Leaves `sent` empty, so a text handed out once is not returned again.
    return std::exchange(sent, {});
  }
  // Moves time on until a reply came; the replies, and how long after `from` the first one came.
  std::vector<std::string> replies_after(rt::Instant from, rt::Duration* took = nullptr) {
    // The condition moves texts into `sent` while it looks for them, and replies() below returns
    // them with any that follow.
    const bool done = vq_test::drive(io, *clock, pool, [&] {
      for (std::string& text : wire.sent()) sent.push_back(std::move(text));
      return !sent.empty();
    });
    EXPECT_TRUE(done);
    if (took) *took = clock->now() - from;
    return replies();
  }
  // The voice bridge's lines so far.
  std::vector<std::string> voice_lines() const {
    std::vector<std::string> mine;
    for (std::string& l : logs.lines()) {
      // The space before the name and the colon after it keep out loggers whose names merely
      // contain this one.
      if (l.find(" desktop_core::bridge::voice: ") != std::string::npos) mine.push_back(std::move(l));
    }
    return mine;
  }
  std::uint64_t in_flight() const { return at->in_flight->in_use(); }

  // Declared first and so destroyed last, since the wire, the scope and the identity below are
  // built on it.
  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  // Must stand before `identity`, whose ReadRunner holds its address.
  rt::BlockingPool pool{2, "voice-test"};
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<net::CloudEndpoints> endpoints = std::make_shared<net::CloudEndpoints>();
  std::shared_ptr<DelayedPort> grants = std::make_shared<DelayedPort>(clock);
  std::shared_ptr<DelayedPort> api = std::make_shared<DelayedPort>(clock);
  std::shared_ptr<bridge::scope::BridgeScope> scope =
      std::make_shared<bridge::scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<const bridge::identity::Identity> identity = std::make_shared<const bridge::identity::Identity>(
      "device-1", std::make_shared<SameKey>(), bridge::identity::ReadRunner{io.get_executor(), &pool, clock});
  std::shared_ptr<bridge::entitlement::EntitlementService> service;
  std::shared_ptr<const voice::VoiceShared> shared;
  std::shared_ptr<bridge::bridges::TransportLink> link;
  std::shared_ptr<voice::VoiceAttachment> at;
  std::vector<std::string> sent;
};

}  // namespace vq_voice_test
