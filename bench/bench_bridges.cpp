// The tts bridge over loopback TLS, against the tests' HTTPS server and authority: a tts-token-request from its
// dispatch to its reply frame on the link, with a cached grant, beside a bare send and read_secret_body of the
// same POST in the same iteration (aim: at most 1.2 times the bare time). Each iteration times one bare run and
// one bridge run back to back, so that the load of a shared machine falls on both alike.
//
// A voice preview of the largest size, from its answer bytes to the reply payload (the Base64 text written inside
// the payload, and the wipes of the body and the payload), against OpenSSL's EVP_EncodeBlock of the same
// bytes in the same iteration (aim: at most 3 times its time).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/bridge/voice/voice_bridge.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/blocking.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/memory_pipe.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace http = desktop_core::bridge::http;
namespace tts = desktop_core::bridge::tts;
namespace rt = desktop_core::rt;

class FixedKey final : public bridge::identity::FingerprintReader {
 public:
  std::expected<std::string, bridge::identity::ReadFailure> read() const override { return std::string(64, 'a'); }
};

struct TokenRoute {
  TokenRoute() {
    vq_test::Reply grant;
    grant.body = R"({"token":"vqe1.bench.grant.sig","expiresIn":3600})";
    server.on("POST", "/v1/entitlement", grant);
    vq_test::Reply token;
    token.body = R"({"accessToken":"bench-token-0123456789","expiresAt":1800000000000})";
    server.on("POST", "/tts-token", token);
    auto made = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    if (!made) throw std::runtime_error("no TLS context");
    port = desktop_core::net::https::make_port(*made);
    auto e = std::make_shared<net::CloudEndpoints>();
    e->api_host = e->speech_host = "127.0.0.1";
    e->api_port = e->speech_port = server.port();
    e->api_secret = desktop_core::util::secret::SecretBytes(std::string_view("bench-api-secret"));
    e->speech_secret = desktop_core::util::secret::SecretBytes(std::string_view("bench-speech-secret"));
    endpoints = e;
    service = bridge::entitlement::EntitlementService::make({port, scope, identity, nullptr, clock, endpoints});
    shared = std::make_shared<const tts::TtsShared>(tts::TtsShared{
        "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c", port, service,
        desktop_core::store::config_store::system_wall_clock(), clock, endpoints});
    bridge_ = std::make_shared<tts::TtsBridge>(shared);
    transport = desktop_core::ipc::transport::Transport::start(io.get_executor(), out->source(), in->sink(), clock)
                    .transport;
    link = bridge::bridges::TransportLink::make(*transport, io.get_executor());
    service->attach(*link);
    bridge_->attach(transport, link, scope);
    // The first request waits for the prefetched grant; every later one takes it from the cache.
    ask();
  }
  ~TokenRoute() {
    transport->hard_close();
    io.restart();
    io.poll();
    pool.shutdown();
  }

  // One request, from its dispatch until its reply frame is on the link.
  void ask() {
    desktop_core::ipc::dispatch::dispatch_message(request, *transport->dispatcher());
    const std::size_t before = in->writes();
    io.restart();
    while (in->writes() == before) io.run_one();
    (void)in->take();
  }

  // The same POST without the bridge: send and read_secret_body.
  void bare() {
    io.restart();
    bool done = false;
    asio::co_spawn(io, bare_post(done), asio::detached);
    while (!done) io.run_one();
  }
  asio::awaitable<void> bare_post(bool& done) {
    auto headers = http::cloud_headers(*endpoints, shared->device_id, std::string_view("vqe1.bench.grant.sig"));
    net::http::CloudRequest post{"POST", endpoints->api_url("/tts-token"), std::move(*headers),
                            net::http::WipingBytes(std::string_view("{}"))};
    auto sending = port->send(std::move(post), net::http::RequestBounds{rt::CancelToken(), rt::kNever, clock});
    auto sent = co_await std::move(sending);
    if (sent) {
      auto reading = net::http::read_secret_body(std::move(*sent), tts::kTokenBodyCap);
      benchmark::DoNotOptimize(co_await std::move(reading));
    }
    done = true;
  }

  vq_test::HttpsServer server;
  asio::io_context io;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  rt::BlockingPool pool{1, "bench-pool"};
  std::shared_ptr<net::http::HttpPort> port;
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  std::shared_ptr<const bridge::identity::Identity> identity = std::make_shared<const bridge::identity::Identity>(
      "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c", std::make_shared<FixedKey>(),
      bridge::identity::ReadRunner{io.get_executor(), &pool, clock});
  std::shared_ptr<bridge::scope::BridgeScope> scope = std::make_shared<bridge::scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<bridge::entitlement::EntitlementService> service;
  std::shared_ptr<const tts::TtsShared> shared;
  std::shared_ptr<tts::TtsBridge> bridge_;
  std::shared_ptr<vq_test::MemoryPipe> out = vq_test::MemoryPipe::make();
  std::shared_ptr<vq_test::MemoryPipe> in = vq_test::MemoryPipe::make();
  std::shared_ptr<desktop_core::ipc::transport::Transport> transport;
  std::shared_ptr<bridge::bridges::TransportLink> link;
  const desktop_core::json::Value request =
      desktop_core::ipc::reader::parse_control(R"({"type":"tts-token-request","id":"bench-1"})").value().value;
};

double seconds_of(auto&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Manual time is the bridge run's; the counters give both means and their ratio.
void BM_TtsTokenRequestOverLoopback(benchmark::State& state) {
  TokenRoute route;
  double bare = 0;
  double bridged = 0;
  for (auto _ : state) {
    bare += seconds_of([&] { route.bare(); });
    const double one = seconds_of([&] { route.ask(); });
    bridged += one;
    state.SetIterationTime(one);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["bare_us"] = bare / n * 1e6;
  state.counters["bridge_us"] = bridged / n * 1e6;
  state.counters["ratio"] = bare > 0 ? bridged / bare : 0;
}
BENCHMARK(BM_TtsTokenRequestOverLoopback)->UseManualTime()->Unit(benchmark::kMicrosecond);


constexpr std::size_t kPreviewBytes = 1125000;

std::vector<std::uint8_t> audio_bytes() {
  std::vector<std::uint8_t> bytes(kPreviewBytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

// Manual time is the reply's; each iteration also times EVP_EncodeBlock of the same bytes right before it, so
// that the load of a shared machine falls on both alike. The counters give both means and their ratio.
void BM_VoicePreviewReply(benchmark::State& state) {
  const std::vector<std::uint8_t> source = audio_bytes();
  std::vector<std::uint8_t> evp_text((kPreviewBytes + 2) / 3 * 4 + 1);
  double evp = 0;
  double reply = 0;
  for (auto _ : state) {
    evp += seconds_of([&] {
      benchmark::DoNotOptimize(EVP_EncodeBlock(evp_text.data(), source.data(), static_cast<int>(source.size())));
      benchmark::ClobberMemory();
    });
    net::http::WipingBytes body{std::span<const std::uint8_t>(source)};
    const double one = seconds_of([&] {
      // As the bridge answers: the Base64 text made inside the payload, then the payload and the body dropped
      // (each wiped once).
      const net::http::WipingBytes owned = std::move(body);
      auto payload = desktop_core::bridge::frames::encode_voice_preview_audio("preview-1", owned.bytes());
      benchmark::DoNotOptimize(payload);
    });
    reply += one;
    state.SetIterationTime(one);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["evp_us"] = evp / n * 1e6;
  state.counters["reply_us"] = reply / n * 1e6;
  state.counters["ratio"] = evp > 0 ? reply / evp : 0;
  state.counters["aim_at_most"] = 3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPreviewBytes));
}
BENCHMARK(BM_VoicePreviewReply)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
