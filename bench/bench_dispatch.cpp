// Dispatching control messages of a running worker: a bridge request through a trivial route, a presence
// message read into its typed value (the reader with member paths), and floods of invalid and of refused
// relay-open-requests through the relay bridge's intake, and of invalid, over-long and duplicate
// tts-token-requests through the tts bridge's, each beside the trivial route in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/relay/relay_bridge.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/port.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/log/log.hpp"
#include "core/rt/clock.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
namespace rt = desktop_core::rt;
namespace log = desktop_core::log;
namespace relay = desktop_core::bridge::relay;
namespace bridges = desktop_core::bridge::bridges;
namespace scope = desktop_core::bridge::scope;
namespace tts = desktop_core::bridge::tts;

json::Value parsed(std::string_view text) { return ipc::reader::parse_control(text).value().value; }

void BM_RoutedBridgeRequest(benchmark::State& state) {
  ipc::dispatch::Dispatcher dispatcher;
  std::size_t seen = 0;
  dispatcher.register_route("tts-usage", ipc::dispatch::Route::of([&](json::Value) { ++seen; }, true));
  const json::Value message = parsed(R"({"chars":1200,"reqId":"r-1","type":"tts-usage","voice":"studio"})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc::dispatch::dispatch_message(message, dispatcher));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(seen));
}
BENCHMARK(BM_RoutedBridgeRequest);

void BM_PresenceWithPairSession(benchmark::State& state) {
  ipc::dispatch::Dispatcher dispatcher;
  const json::Value message = parsed(
      R"({"activeSessions":1,"connectionLost":false,"extensionDetected":true,"type":"desktop-presence",)"
      R"("session":{"mode":"pair","kind":"meeting","userLang":"de","peerLang":"en","startedAt":1700000000000,)"
      R"("voices":{"incoming":{"voice":"studio","reason":"ok"},"outgoing":{"voice":"standard","reason":""}}}})");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc::dispatch::dispatch_message(message, dispatcher));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresenceWithPairSession);

// The worker's side of a link that never writes and takes every byte at once.
class SilentSource final : public ipc::port::ByteSource {
 public:
  explicit SilentSource(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<ipc::port::IoResult> read_some(std::span<char>) override {
    (void)co_await clock_->sleep_until(rt::kNever);
    co_return ipc::port::IoResult{0, std::make_error_code(std::errc::operation_canceled)};
  }

 private:
  std::shared_ptr<rt::Clock> clock_;
};
class DiscardSink final : public ipc::port::ByteSink {
 public:
  boost::asio::awaitable<ipc::port::IoResult> write_some(std::span<const char> bytes) override {
    co_return ipc::port::IoResult{bytes.size(), {}};
  }
  ipc::port::IoResult try_write_some(std::span<const char> bytes) override { return {bytes.size(), {}}; }
  bool flush_is_noop() const override { return true; }
  boost::asio::awaitable<std::error_code> flush() override { co_return std::error_code(); }
  boost::asio::awaitable<std::error_code> shutdown() override { co_return std::error_code(); }
};

// Counts the lines of each logging statement.
class LineCounter final : public log::Subscriber {
 public:
  void on_event(const log::Event& event) override {
    std::lock_guard guard(lock_);
    ++lines_[event.site];
  }
  std::uint64_t most_of_one_site() const {
    std::lock_guard guard(lock_);
    std::uint64_t most = 0;
    for (const auto& [site, count] : lines_) most = std::max(most, count);
    return most;
  }
  std::uint64_t total() const {
    std::lock_guard guard(lock_);
    std::uint64_t sum = 0;
    for (const auto& [site, count] : lines_) sum += count;
    return sum;
  }

 private:
  mutable std::mutex lock_;
  std::map<const log::CallSite*, std::uint64_t> lines_;
};

// A clock that stands still, starting a day after the one made before it: a logging statement's throttle lives
// as long as the program, so each run counts its own lines.
std::shared_ptr<rt::VirtualClock> later_clock() {
  static int made = 0;
  return std::make_shared<rt::VirtualClock>(rt::Instant(std::chrono::hours(24) * ++made));
}

// A worker transport on a hand-run io_context and a clock that stands still, so every throttle keeps its first
// window for the whole run; its lines are counted from its making on.
struct BenchRoute {
  BenchRoute() {
    transport = ipc::transport::Transport::start(io.get_executor(), std::make_unique<SilentSource>(clock),
                                                 std::make_unique<DiscardSink>(), clock)
                    .transport;
    link = bridges::TransportLink::make(*transport, io.get_executor());
    previous = log::replace_subscriber(counter);
  }
  ~BenchRoute() {
    log::replace_subscriber(previous);
    transport->hard_close();
    flush();
  }
  // Runs what is ready: the writer puts the queued answers on the link.
  void flush() {
    io.restart();
    io.poll();
  }

  std::shared_ptr<rt::VirtualClock> clock = later_clock();
  boost::asio::io_context io;
  std::shared_ptr<ipc::transport::Transport> transport;
  std::shared_ptr<bridges::TransportLink> link;
  std::shared_ptr<scope::BridgeScope> bridge_scope = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<LineCounter> counter = std::make_shared<LineCounter>();
  std::shared_ptr<log::Subscriber> previous;
};

// The relay bridge on its own transport.
struct RelayRoute : BenchRoute {
  RelayRoute() { relay.attach(link, transport, bridge_scope); }
  relay::RelayBridge relay{clock};
};

// range(0): 0 an invalid relay-open-request (no sessionNonce), 1 one refused with relay-open-error (multi with
// out); the aim is at most twice BM_RoutedBridgeRequest's time per message. Counters: the lines logged in the run
// and the most of any one logging statement.
void BM_RelayOpenFlood(benchmark::State& state) {
  RelayRoute route;
  const json::Value invalid = parsed(R"({"direction":"in","reqId":"r-1","type":"relay-open-request"})");
  const json::Value refused = parsed(
      R"({"direction":"out","reqId":"r-1","sessionNonce":"123e4567-e89b-12d3-a456-426614174000",)"
      R"("sttMode":"multi","type":"relay-open-request"})");
  const bool refusing = state.range(0) == 1;
  const json::Value& message = refusing ? refused : invalid;
  std::uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc::dispatch::dispatch_message(message, *route.transport->dispatcher()));
    if (refusing && ++n % 256 == 0) {
      state.PauseTiming();
      route.flush();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] = static_cast<double>(route.counter->total());
  state.counters["lines_of_one_site"] = static_cast<double>(route.counter->most_of_one_site());
}
BENCHMARK(BM_RelayOpenFlood)->Arg(0)->Arg(1)->ArgNames({"refused"});

// A port whose every send waits until it is cut, so that an admitted request stays pending.
class HoldingPort final : public desktop_core::net::http::HttpPort {
 public:
  explicit HoldingPort(std::shared_ptr<rt::Clock> clock) : clock_(std::move(clock)) {}
  boost::asio::awaitable<std::expected<desktop_core::net::http::CloudAnswer, desktop_core::net::http::HttpFailure>>
  send(desktop_core::net::http::CloudRequest, desktop_core::net::http::RequestBounds) override {
    auto waiting = clock_->sleep_until(rt::kNever);
    (void)co_await std::move(waiting);
    co_return std::unexpected(desktop_core::net::http::HttpFailure::cancelled);
  }

 private:
  std::shared_ptr<rt::Clock> clock_;
};

// The tts bridge on its own transport; one request "held" is admitted and stays pending.
struct TokenRoute : BenchRoute {
  TokenRoute() {
    auto identity = std::make_shared<const desktop_core::bridge::identity::Identity>(
        "device-1", nullptr, desktop_core::bridge::identity::ReadRunner{io.get_executor(), nullptr, clock});
    auto service = desktop_core::bridge::entitlement::EntitlementService::make(
        {port, bridge_scope, identity, nullptr, clock, nullptr});
    auto endpoints = std::make_shared<desktop_core::net::CloudEndpoints>();
    endpoints->api_host = "api.test";  // the held request reaches the port
    bridge = std::make_shared<tts::TtsBridge>(std::make_shared<const tts::TtsShared>(
        tts::TtsShared{"device-1", port, service, desktop_core::store::config_store::system_wall_clock(), clock,
                      std::move(endpoints)}));
    bridge->attach(transport, link, bridge_scope);
    ipc::dispatch::dispatch_message(parsed(R"({"id":"held","type":"tts-token-request"})"), *transport->dispatcher());
    flush();
  }
  std::shared_ptr<HoldingPort> port = std::make_shared<HoldingPort>(clock);
  std::shared_ptr<tts::TtsBridge> bridge;
};

// range(0): 0 an invalid tts-token-request (an id that is a number), 1 one with an id of 129 bytes, 2 a
// duplicate of the pending id; the aim is at most twice BM_RoutedBridgeRequest's time per message. Counters as
// BM_RelayOpenFlood's.
void BM_TtsTokenIntakeFlood(benchmark::State& state) {
  TokenRoute route;
  const json::Value frames[] = {
      parsed(R"({"id":7,"type":"tts-token-request"})"),
      parsed(R"({"id":")" + std::string(129, 'x') + R"(","type":"tts-token-request"})"),
      parsed(R"({"id":"held","type":"tts-token-request"})"),
  };
  const json::Value& message = frames[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ipc::dispatch::dispatch_message(message, *route.transport->dispatcher()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["lines"] = static_cast<double>(route.counter->total());
  state.counters["lines_of_one_site"] = static_cast<double>(route.counter->most_of_one_site());
}
BENCHMARK(BM_TtsTokenIntakeFlood)->Arg(0)->Arg(1)->Arg(2)->ArgNames({"frame"});

}  // namespace
