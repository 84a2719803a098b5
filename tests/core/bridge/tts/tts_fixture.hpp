/*
 * Runs the token bridge with its entitlement service on one thread's io context, a small pool and
 * a virtual clock. A test scripts the API host's outcomes first, then ask() delivers a request
 * frame, and the bridge sends through ScriptedPort, which answers grant requests itself and takes
 * the next script for other hosts. Replies are read back from the link as JSON text. Deadlines,
 * scripted delays and the wall clock hang on the same virtual clock, so time passes when a test
 * calls advance(), which also runs the work that came due.
 */
#pragma once

// The tts bridge on one worker transport, over a port that answers the speech host's grant requests itself and
// plays the API host's answers as the test scripts them, each after an optional delay on the virtual clock.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/net/http/exchange.hpp"
#include "core/rt/blocking.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace vq_tts_test {

namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::net::http;
namespace tts = desktop_core::bridge::tts;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// HTTP dates have no milliseconds, so a Date made from this reads back as the same value.
inline constexpr std::uint64_t kWallStart = 1'800'000'000'000;  // a whole second

// The HTTP date of a wall-clock reading in milliseconds (whole seconds).
inline std::string http_date(std::uint64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  // The text is 29 characters and the ending zero, which fits.
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

class FollowingWall final : public desktop_core::store::config_store::WallClock {
 public:
  // from_ is read through clock_ because the parameter has been moved from by then. This needs
  // clock_ declared before from_.
  explicit FollowingWall(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)), from_(clock_->now()) {}
  std::uint64_t now_ms() const override {
    // The time passed on the given clock since construction, cut to whole milliseconds: after
    // advance(2500ms) the wall reads 1800000002500.
    return kWallStart + static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - from_).count());
  }

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Instant from_;
};

class FixedKey final : public bridge::identity::FingerprintReader {
 public:
  std::expected<std::string, bridge::identity::ReadFailure> read() const override { return std::string(64, 'a'); }
};

// What the API host was sent.
struct Sent {
  std::string path;
  std::optional<std::string> grant;  // x-entitlement
  std::string body;
  rt::Instant at;
};

class ScriptedPort final : public http::HttpPort {
 public:
  struct Step {
    vq_test::FakeOutcome outcome;
    rt::Duration delay{};
  };
  explicit ScriptedPort(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}

  asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> send(http::CloudRequest request,
                                                                            http::RequestBounds bounds) override {
    // Grant requests leave here first: they take no script, are not recorded in sent_ and are
    // served even while panics is set.
    if (request.url.host == "speech.test") co_return co_await grant(std::move(request), std::move(bounds));
    if (panics) throw std::runtime_error("port fault");
    // With no script left the request fails as a network error at once.
    Step step{http::HttpFailure::network, {}};
    {
      // The lock ends with this block, since a mutex must not be held over a co_await. The request
      // is recorded before its delay, so a test can count requests that still wait.
      std::lock_guard guard(lock_);
      Sent sent{request.url.target, std::nullopt, request.body ? std::string(request.body->view()) : "",
                clock_->now()};
      if (auto g = request.headers.first("x-entitlement")) sent.grant = std::string(*g);
      sent_.push_back(std::move(sent));
      if (!steps_.empty()) {
        step = std::move(steps_.front());
        steps_.pop_front();
      }
    }
    if (step.delay > rt::Duration::zero()) {
      // The delay runs under the request's own bounds. When these end it early, the failure is
      // returned and the outcome is not handed to api, so api's read count stays as it was.
      auto waiting = http::run_request(bounds, wait(clock_, step.delay));
      auto waited = co_await std::move(waiting);
      if (!waited) co_return std::unexpected(waited.error());
    }
    // Handed over after the delay and right before the send, so a request gets the step it took
    // even if a later one comes due first.
    api.script(std::move(step.outcome));
    co_return co_await api.send(std::move(request), std::move(bounds));
  }

  void script(vq_test::FakeOutcome outcome, rt::Duration delay = {}) {
    std::lock_guard guard(lock_);
    steps_.push_back(Step{std::move(outcome), delay});
  }
  std::vector<Sent> sent() const {
    std::lock_guard guard(lock_);
    return sent_;
  }

  // The grants handed out, in turn (the last one again once they run out); none at all while `grants_fail`.
  std::vector<std::string> grants{"vqe1.one.a.b", "vqe1.two.a.b"};
  bool grants_fail = false;
  rt::Duration grant_delay{};
  bool panics = false;
  vq_test::FakeHttpPort api;
  vq_test::FakeHttpPort speech;

 private:
  // The clock is taken by value so that the coroutine's frame keeps it alive across the wait.
  static asio::awaitable<std::expected<int, int>> wait(std::shared_ptr<rt::Clock> clock, rt::Duration delay) {
    auto sleeping = clock->sleep_for(delay);
    (void)co_await std::move(sleeping);
    co_return 0;
  }
  asio::awaitable<std::expected<http::CloudAnswer, http::HttpFailure>> grant(http::CloudRequest request,
                                                                             http::RequestBounds bounds) {
    if (grant_delay > rt::Duration::zero()) {
      auto waiting = http::run_request(bounds, wait(clock_, grant_delay));
      auto waited = co_await std::move(waiting);
      if (!waited) co_return std::unexpected(waited.error());
    }
    if (grants_fail) co_return std::unexpected(http::HttpFailure::network);
    // Two grants give the indexes 0, 1, 1 and so on. grants must not be empty, or at() throws. An
    // ask that fails or runs out of time above uses none up.
    std::string token = grants.at(std::min(granted_++, grants.size() - 1));
    speech.script(vq_test::FakeAnswer{
        200, {}, {vq_test::FakeBodyStep::data(R"({"token":")" + token + R"(","expiresIn":3600})")}, {}});
    co_return co_await speech.send(std::move(request), std::move(bounds));
  }

  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex lock_;
  std::deque<Step> steps_;
  std::vector<Sent> sent_;
  std::size_t granted_ = 0;
};

inline vq_test::FakeAnswer answer(std::uint16_t status, std::string body = "",
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::vector<vq_test::FakeBodyStep> steps;
  // An empty body gives no step at all, not a step of no bytes.
  if (!body.empty()) steps.push_back(vq_test::FakeBodyStep::data(std::move(body)));
  return vq_test::FakeAnswer{status, std::move(headers), std::move(steps), {}};
}

// Members are built in the order they are declared and destroyed in reverse. identity holds a
// pointer to pool, and wire is built from io and clock, so these three come first.
struct TtsFixture : testing::Test {
  TtsFixture() {
    // The hosts are set before the service and the bridge are made from endpoints. The port tells
    // a grant request from a token request by the speech host's name.
    endpoints->api_host = "api.test";
    endpoints->speech_host = "speech.test";
    endpoints->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("api-secret"));
    endpoints->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("speech-secret"));
    service = bridge::entitlement::EntitlementService::make({port, scope, identity, wall, clock, endpoints});
    shared = std::make_shared<const tts::TtsShared>(
        tts::TtsShared{"device-1", port, service, wall, clock, endpoints});
    bridge_ = std::make_shared<tts::TtsBridge>(shared);
    link = attach(wire);
  }
  ~TtsFixture() override {
    // The close ends the link's work, settling lets its coroutines run out while the members still
    // exist, and the pool stops last because that work may still need it.
    wire.transport->hard_close();
    vq_test::settle(io, pool);
    pool.shutdown();
  }

  std::shared_ptr<bridge::bridges::TransportLink> attach(vq_bridge_test::Link& on) {
    auto made = bridge::bridges::TransportLink::make(*on.transport, io.get_executor());
    // The service is attached before the bridge, so it knows the link by the time a token request
    // needs a grant.
    service->attach(*made);
    bridge_->attach(on.transport, made, scope);
    settle();
    return made;
  }
  // ASSERT_TRUE returns from this function alone: the failure is recorded, but the test that
  // called it goes on.
  void settle() { ASSERT_TRUE(vq_test::settle(io, pool)); }
  void advance(rt::Duration d) {
    clock->advance(d);
    settle();
  }
  // The replies since the last call, once everything ready has run.
  std::vector<std::string> replies(const vq_bridge_test::Link& on) {
    settle();
    return on.sent();
  }
  std::vector<std::string> replies() { return replies(wire); }
  // Sends tts-token-request `id` and waits until the work settles.
  void ask(std::string_view id, const vq_bridge_test::Link* on = nullptr) {
    (on ? *on : wire).deliver(R"({"type":"tts-token-request","id":")" + std::string(id) + "\"}");
    settle();
  }
  std::vector<Sent> api_sent() const {
    std::vector<Sent> out;
    // port->sent() returns a copy, so moving out of it leaves the port's own record whole.
    for (Sent& s : port->sent()) out.push_back(std::move(s));
    return out;
  }

  vq_test::LogCapture logs;
  asio::io_context io;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  std::shared_ptr<FollowingWall> wall = std::make_shared<FollowingWall>(clock);
  rt::BlockingPool pool{2, "tts-test-pool"};
  std::shared_ptr<const bridge::identity::Identity> identity = std::make_shared<const bridge::identity::Identity>(
      "device-1", std::make_shared<FixedKey>(), bridge::identity::ReadRunner{io.get_executor(), &pool, clock});
  std::shared_ptr<bridge::scope::BridgeScope> scope =
      std::make_shared<bridge::scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>(clock);
  std::shared_ptr<net::CloudEndpoints> endpoints = std::make_shared<net::CloudEndpoints>();
  std::shared_ptr<bridge::entitlement::EntitlementService> service;
  std::shared_ptr<const tts::TtsShared> shared;
  std::shared_ptr<tts::TtsBridge> bridge_;
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<bridge::bridges::TransportLink> link;
};

// expires_at is text, so a test also fixes how the number is written: 7 in the answer comes back
// as 7.0.
inline std::string token_reply(std::string_view id, std::string_view token, std::string_view expires_at) {
  return R"({"type":"tts-token-response","id":")" + std::string(id) + R"(","ok":true,"accessToken":")" +
         std::string(token) + R"(","expiresAt":)" + std::string(expires_at) + "}";
}
inline std::string error_reply(std::string_view id, std::string_view code) {
  return R"({"type":"tts-token-response","id":")" + std::string(id) + R"(","ok":false,"error":")" +
         std::string(code) + "\"}";
}
inline std::string warn(std::string_view message, std::string_view fields = "") {
  return "WARN desktop_core::bridge::tts: " + std::string(message) + std::string(fields) + " suppressed=0";
}

}  // namespace vq_tts_test
