#pragma once

// What the HTTPS benchmarks share: the tests' loopback HTTPS server, the program's HTTPS port trusting the test
// authority, one io_context, and the wall time of one coroutine run on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace vq_bench {

struct HttpsBench {
  HttpsBench() {
    auto made = desktop_core::net::tls::TlsContext::make(vq_test::TestCa::get().trust());
    if (!made) throw std::runtime_error("no TLS context");
    context = *made;
    port = desktop_core::net::https::make_port(context);
  }
  vq_test::HttpsServer server;
  std::shared_ptr<const desktop_core::net::tls::TlsContext> context;
  std::shared_ptr<desktop_core::net::http::HttpPort> port;
  boost::asio::io_context io;
};

// Runs one coroutine on the fixture's io_context and answers its wall time in seconds.
template <class Make>
double timed(HttpsBench& f, Make make) {
  const auto start = std::chrono::steady_clock::now();
  f.io.restart();
  boost::asio::co_spawn(f.io, make(), boost::asio::detached);
  f.io.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;

// Sends `request` through `port` and reads its body chunk by chunk into nothing, handing each chunk to `on_chunk`
// when it has one; throws unless the body is `expected` bytes.
inline boost::asio::awaitable<void> drain_body(std::shared_ptr<desktop_core::net::http::HttpPort> port,
                                               desktop_core::net::http::CloudRequest request, std::size_t expected,
                                               ChunkSink on_chunk) {
  namespace http = desktop_core::net::http;
  http::RequestBounds bounds;
  auto answer = co_await port->send(std::move(request), std::move(bounds));
  if (!answer) throw std::runtime_error("no answer");
  std::size_t total = 0;
  for (;;) {
    auto step = co_await http::next_chunk(*answer);
    if (!step) throw std::runtime_error("read failed");
    if (step->end) break;
    total += step->bytes.size();
    benchmark::DoNotOptimize(step->bytes.data());
    if (on_chunk) on_chunk(step->bytes);
  }
  if (total != expected) throw std::runtime_error("short body");
}

// Not a coroutine: the empty sink is made here, never beside a co_await (core/rt/wait.hpp).
inline boost::asio::awaitable<void> drain_body(std::shared_ptr<desktop_core::net::http::HttpPort> port,
                                               desktop_core::net::http::CloudRequest request, std::size_t expected) {
  return drain_body(std::move(port), std::move(request), expected, ChunkSink{});
}

}  // namespace vq_bench
