// The translate fetch's streamed answer over loopback TLS against the tests' HTTPS server: a 10 MiB body from
// next_chunk to queued chunk frames (each read cut, Base64-encoded and queued through the fetch guard, the
// queue emptied as a writer would), beside next_chunk alone in the same run (aim: at least 0.7 of its
// throughput); and 16 streams whose consumer has stopped reading, each filled until the writer refuses (aim:
// resident growth under 20 MiB).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/https_bench.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/bridge/translate/stream/fetch_guard.hpp"
#include "core/ipc/translate_stream_port.hpp"
#include "core/ipc/writer.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/https/https_port.hpp"
#include "core/net/tls/tls.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace http = desktop_core::net::http;
namespace ipc = desktop_core::ipc;
namespace stream = desktop_core::bridge::translate::stream;
namespace tls = desktop_core::net::tls;

constexpr std::size_t kBody = 10u << 20;

struct Fixture : vq_bench::HttpsBench {
  Fixture() {
    vq_test::Reply large;
    large.body = std::string(kBody, 'T');
    large.framing = vq_test::Reply::Framing::chunked;
    server.on("GET", "/large", large);
  }
};

using vq_bench::timed;

std::shared_ptr<ipc::writer::Outbound> outbound() {
  return std::make_shared<ipc::writer::Outbound>(std::make_shared<ipc::lifecycle::DeathCell>());
}

stream::FetchGuard guard_on(const ipc::writer::WriterHandle& writer, desktop_core::bridge::PendingRequests& pending,
                            std::string id) {
  return stream::FetchGuard(std::nullopt, ipc::writer::TranslateStreamPort(writer),
                            desktop_core::rt::CancelToken(),
                            stream::FetchRelease{*desktop_core::bridge::SlotPool::make(1)->try_take(),
                                                 std::move(*pending.insert(std::move(id)))});
}

// Reads the body; with `guard`, every read also goes out as chunk frames that are then taken off the queue.
asio::awaitable<void> read_large(std::shared_ptr<http::HttpPort> port, std::uint16_t server_port, bool queue) {
  auto out = outbound();
  ipc::writer::WriterHandle writer(out);
  desktop_core::bridge::PendingRequests pending;
  stream::FetchGuard guard = guard_on(writer, pending, "bench");
  // Named outside the co_await: g++ 12 destroys aggregate temporaries beside one twice (core/rt/wait.hpp).
  http::CloudRequest request{"GET", {"127.0.0.1", server_port, "/large"}, {}, std::nullopt};
  vq_bench::ChunkSink frame_out = [&](std::span<const std::uint8_t> bytes) {
    if (!queue) return;
    if (!guard.send_chunk(bytes)) throw std::runtime_error("chunk refused");
    std::lock_guard lock(out->lock);
    while (auto frame = out->table.next_frame()) benchmark::DoNotOptimize(frame->data());
  };
  auto draining = vq_bench::drain_body(std::move(port), std::move(request), kBody, std::move(frame_out));
  co_await std::move(draining);
  (void)guard.send_end();
}

void BM_ChunkFramesBesideNextChunk(benchmark::State& state) {
  Fixture f;
  const std::uint16_t server_port = f.server.port();
  double alone = 0;
  double framed = 0;
  for (auto _ : state) {
    alone += timed(f, [&] { return read_large(f.port, server_port, false); });
    const double t = timed(f, [&] { return read_large(f.port, server_port, true); });
    framed += t;
    state.SetIterationTime(t);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["next_chunk_MBps"] = static_cast<double>(kBody) * n / alone / 1e6;
  state.counters["framed_MBps"] = static_cast<double>(kBody) * n / framed / 1e6;
  state.counters["throughput_ratio"] = alone / framed;
  state.counters["aim_at_least"] = 0.7;
}
BENCHMARK(BM_ChunkFramesBesideNextChunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A refused chunk fails its stream, and the writer then drops what waited: so a probe stream first finds how
// many chunks fit under the writer's cap, and the 16 streams each take that many, all full at once.
void BM_SixteenStalledStreams(benchmark::State& state) {
  const std::vector<std::uint8_t> piece(16384, 0x5A);
  double growth = 0;
  double queued = 0;
  std::size_t fit = 0;
  for (auto _ : state) {
    auto out = outbound();
    ipc::writer::WriterHandle writer(out);
    desktop_core::bridge::PendingRequests pending;
    {
      stream::FetchGuard probe = guard_on(writer, pending, "probe");
      for (fit = 0; probe.send_chunk(piece); ++fit) {
      }
    }
    const std::size_t before = resident_bytes();
    std::vector<stream::FetchGuard> guards;
    for (int i = 0; i < 16; ++i) {
      guards.push_back(guard_on(writer, pending, "s" + std::to_string(i)));
      for (std::size_t n = 0; n < fit; ++n) {
        if (!guards.back().send_chunk(piece)) throw std::runtime_error("a stream refused below the probe's count");
      }
    }
    {
      std::lock_guard lock(out->lock);
      queued = static_cast<double>(out->table.stream_bytes());
    }
    growth = static_cast<double>(resident_bytes() - before);
    benchmark::DoNotOptimize(guards.data());
  }
  state.counters["resident_growth_MiB"] = growth / (1 << 20);
  state.counters["queued_MiB"] = queued / (1 << 20);
  state.counters["chunks_per_stream"] = static_cast<double>(fit);
  state.counters["aim_below_MiB"] = 20;
}
BENCHMARK(BM_SixteenStalledStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
