// The cloud HTTP exchange over loopback TLS beside a minimal Beast client in the same run, against the tests'
// HTTPS server and authority: a POST with a 200-byte answer on a fresh connection (send and read_secret_body;
// aim: at most 1.15 times the Beast client's time), and a 16 MiB body through next_chunk beside the Beast client's
// read loop (aim: at least 0.85 of its throughput). Each iteration times one Beast run and one port run back to
// back, so that the load of a shared machine falls on both alike.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>

#include "bench/https_bench.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = desktop_core::net::http;
namespace tls = desktop_core::net::tls;
using tcp = asio::ip::tcp;

constexpr std::size_t kSmallAnswer = 200;
constexpr std::size_t kLargeBody = 16u << 20;
const std::string kRequestBody = R"({"chars":42})";

struct Fixture : vq_bench::HttpsBench {
  Fixture() {
    vq_test::Reply small;
    small.body = std::string(kSmallAnswer, 's');
    small.headers = {{"Content-Type", "application/json"}};
    server.on("POST", "/small", small);
    vq_test::Reply large;
    large.body = std::string(kLargeBody, 'L');
    server.on("GET", "/large", large);
  }
};

using vq_bench::timed;

// The minimal Beast client: one connection, the same peer checks, one request, the answer read.
struct BeastClient {
  asio::ssl::stream<tcp::socket> stream;
  beast::flat_buffer buffer;

  // The read buffer gets the room the port's has: without it every read stays at 512 bytes.
  BeastClient(asio::any_io_executor ex, asio::ssl::context& ctx) : stream(ex, ctx) { buffer.reserve(64 * 1024); }

  asio::awaitable<void> open(std::uint16_t port) {
    const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
    co_await stream.next_layer().async_connect(server, asio::use_awaitable);
    stream.next_layer().set_option(tcp::no_delay(true));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(stream.native_handle()), "127.0.0.1");
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  }
};

asio::awaitable<void> beast_post(asio::ssl::context& ctx, std::uint16_t port) {
  BeastClient c(co_await asio::this_coro::executor, ctx);
  co_await c.open(port);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/small", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::user_agent, "node");
  req.set(bhttp::field::content_type, "application/json");
  req.body() = kRequestBody;
  req.prepare_payload();
  co_await bhttp::async_write(c.stream, req, asio::use_awaitable);
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(c.stream, c.buffer, res, asio::use_awaitable);
  if (res.body().size() != kSmallAnswer) throw std::runtime_error("short answer");
}

asio::awaitable<void> port_post(std::shared_ptr<http::HttpPort> port, std::uint16_t server_port) {
  http::CloudRequest request{"POST", {"127.0.0.1", server_port, "/small"}, {}, http::WipingBytes(kRequestBody)};
  request.headers.add("content-type", "application/json");
  http::RequestBounds bounds;
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  if (!answer) throw std::runtime_error("no answer");
  auto body = co_await http::read_secret_body(std::move(*answer), 16384);
  if (!body || body->size() != kSmallAnswer) throw std::runtime_error("short answer");
}

asio::awaitable<void> beast_large(asio::ssl::context& ctx, std::uint16_t port) {
  BeastClient c(co_await asio::this_coro::executor, ctx);
  co_await c.open(port);
  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/large", 11};
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(bhttp::field::user_agent, "node");
  co_await bhttp::async_write(c.stream, req, asio::use_awaitable);
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(c.stream, c.buffer, parser, asio::use_awaitable);
  std::vector<char> chunk(64 * 1024);
  std::size_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [error, n] = co_await bhttp::async_read_some(c.stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (error && error != bhttp::error::need_buffer) throw std::runtime_error("read failed");
    total += chunk.size() - parser.get().body().size;
    benchmark::DoNotOptimize(chunk.data());
  }
  if (total != kLargeBody) throw std::runtime_error("short body");
}

asio::awaitable<void> port_large(std::shared_ptr<http::HttpPort> port, std::uint16_t server_port) {
  http::CloudRequest request{"GET", {"127.0.0.1", server_port, "/large"}, {}, std::nullopt};
  co_await vq_bench::drain_body(std::move(port), std::move(request), kLargeBody);
}

// The Beast client's context, set up as the port's: the same trust and the same minimum version.
asio::ssl::context beast_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  ctx.set_default_verify_paths();
  ctx.add_certificate_authority(asio::buffer(vq_test::TestCa::get().ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

// range(0): 0 the small POST (time ratio, aim at most 1.15), 1 the large body (throughput ratio, aim at least 0.85).
void BM_PortBesideBeast(benchmark::State& state) {
  const bool large = state.range(0) == 1;
  Fixture f;
  asio::ssl::context ctx = beast_context();
  const std::uint16_t server_port = f.server.port();
  double beast_time = 0;
  double port_time = 0;
  for (auto _ : state) {
    if (large) {
      const double t = timed(f, [&] { return port_large(f.port, server_port); });
      beast_time += timed(f, [&] { return beast_large(ctx, server_port); });
      port_time += t;
      state.SetIterationTime(t);
    } else {
      beast_time += timed(f, [&] { return beast_post(ctx, server_port); });
      const double t = timed(f, [&] { return port_post(f.port, server_port); });
      port_time += t;
      state.SetIterationTime(t);
    }
  }
  const auto n = static_cast<double>(state.iterations());
  if (large) {
    state.counters["beast_MBps"] = static_cast<double>(kLargeBody) * n / beast_time / 1e6;
    state.counters["port_MBps"] = static_cast<double>(kLargeBody) * n / port_time / 1e6;
    state.counters["throughput_ratio"] = beast_time / port_time;
    state.counters["aim_at_least"] = 0.85;
  } else {
    state.counters["beast_us"] = beast_time / n * 1e6;
    state.counters["port_us"] = port_time / n * 1e6;
    state.counters["time_ratio"] = port_time / beast_time;
    state.counters["aim_at_most"] = 1.15;
  }
}
BENCHMARK(BM_PortBesideBeast)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
