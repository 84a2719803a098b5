// The outbox file of a full queue (200 health entries of the largest kind an event can take, about 450 bytes each
// in the file): loading it beside a bare json::parse of the same bytes (aim: at most twice its time), and writing
// it beside a replace_quick of the already serialised bytes (aim: at most 1.25 times its time). The writes are
// those of a queue already written once, as the owner's are after every change: an item keeps its event's text
// from its first write. Each pair runs in the same program on the same file; on a loaded machine run it with
// --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true and compare the medians.
//
// The delivery of that queue to the tests' loopback HTTPS server, per event (each one request on a fresh
// connection, then the file written without it), beside one bare request of the same form through the same port
// plus one replace_quick of the queue at half its length (the mean of what the run writes), in the same
// iteration. Aim: at most 1.3 times that sum.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "bench/https_bench.hpp"
#include "core/analytics/event.hpp"
#include "core/analytics/outbox/delivery.hpp"
#include "core/analytics/outbox/document.hpp"
#include "core/analytics/outbox/file.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/net/url.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/spawn.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/ids.hpp"

namespace {

namespace an = desktop_core::analytics;
namespace ob = desktop_core::analytics::outbox;
namespace af = desktop_core::store::atomic_file;
namespace json = desktop_core::json;
namespace http = desktop_core::net::http;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;

// The longest members every field rule allows: a 32-byte version, the longest list names, the largest numbers.
an::DesktopEvent largest_event(int i) {
  const desktop_core::util::ids::OsRandom random;
  an::EventEnvelope envelope;
  envelope.event_id = *desktop_core::util::ids::new_uuid_v4(random);
  envelope.device_id = *desktop_core::util::ids::new_uuid_v4(random);
  envelope.timestamp = 9007199254740991 - static_cast<std::uint64_t>(i);
  envelope.app_version = "3.0.2-beta.1+build.20240501.abcd";
  envelope.shell = an::Shell::electron;
  envelope.platform = an::Platform::darwin;
  envelope.arch = an::Arch::arm64;
  envelope.cohort = 9;
  return an::MigrationFailed{envelope, *desktop_core::util::ids::new_uuid_v4(random),
                             an::MigrationFailurePhase::downloading, an::MigrationFailureCode::zelmo_profile_present};
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path file;
  ob::OutboxDocument document;
  std::string bytes;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-outbox-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    file = dir / "gen" / "analytics-outbox.json";
    const desktop_core::util::ids::OsRandom random;
    for (int i = 0; i < 200; ++i) {
      document.queue.push_back(ob::QueuedItem(ob::HealthItem{largest_event(i), *desktop_core::util::ids::new_uuid_v4(random)}));
    }
    bytes = *ob::encode_outbox_document(document);
    if (!ob::write_outbox_document(file, document)) std::abort();
    std::fprintf(stderr, "outbox file: %zu bytes, %zu per entry\n", bytes.size(), bytes.size() / 200);
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_OutboxLoad(benchmark::State& state) {
  Fixture& f = fixture();
  if (!ob::write_outbox_document(f.file, f.document)) std::abort();
  for (auto _ : state) {
    ob::ReadOutcome read = ob::read_outbox_document(f.file);
    if (read.kind != ob::ReadOutcome::Kind::document || read.document.queue.size() != 200) std::abort();
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_OutboxLoad)->Unit(benchmark::kMicrosecond);

void BM_OutboxLoad_JsonParse(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto value = json::parse(f.bytes);
    if (!value) std::abort();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_OutboxLoad_JsonParse)->Unit(benchmark::kMicrosecond);

void BM_OutboxWrite(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto written = ob::write_outbox_document(f.file, f.document);
    if (!written) std::abort();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_OutboxWrite)->Unit(benchmark::kMicrosecond);

void BM_OutboxWrite_ReplaceQuick(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    af::ReplaceOutcome written = af::replace_quick(f.file, f.bytes);
    if (!written.written()) std::abort();
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.bytes.size()));
}
BENCHMARK(BM_OutboxWrite_ReplaceQuick)->Unit(benchmark::kMicrosecond);

constexpr std::string_view kSecret = "5e3c7a0b9d41f2e86a1c0b7d3e5f9a2c4b6d8e0f1a3c5e7092b4d6f8a0c2e4f6";

struct DeliveryBench : vq_bench::HttpsBench {
  rt::BlockingPool pool{2, "bench-outbox"};
  std::filesystem::path file = fixture().dir / "delivery" / "analytics-outbox.json";
  std::string half_queue;  // the file's text at 100 items

  DeliveryBench() {
    vq_test::Reply ack;
    ack.body = R"({"accepted":1,"rejected":0})";
    server.on("POST", "/ingest", ack);
    ob::OutboxDocument half = fixture().document;
    half.queue.resize(100, half.queue.front());
    half_queue = *ob::encode_outbox_document(half);
  }
  ~DeliveryBench() { pool.shutdown(); }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto handle = rt::spawn(io.get_executor(), std::move(op), {"bench", "the operation panicked"});
    while (!handle.finished()) {
      io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    auto outcome = handle.take();
    if (!outcome || !*outcome) throw std::runtime_error("the operation did not end");
    if constexpr (!std::is_void_v<T>) return std::move(**outcome);
  }

  // A new outbox whose 200 events are on disk, as after the pass that wrote them.
  std::shared_ptr<ob::Outbox> queued() {
    std::filesystem::remove(file);
    ob::OutboxParts parts;
    parts.runtime = ob::OutboxRuntime{io.get_executor(), &pool, rt::steady_clock()};
    parts.ingest = *desktop_core::net::url::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/ingest");
    parts.file = file;
    parts.delivery = ob::DeliveryParts{port, desktop_core::util::secret::SecretBytes(kSecret), std::chrono::seconds(5)};
    auto outbox = ob::Outbox::create(std::move(parts));
    {
      auto state = outbox->lock_state();
      state->document = fixture().document;
      state->change = 1;
    }
    ob::OwnerContext context;
    run(ob::load_outbox_file(*outbox, context));
    run(ob::finish_write(*outbox, context));
    if (outbox->lock_state()->persisted_ids.size() != 200) throw std::runtime_error("the queue was not written");
    return outbox;
  }

  asio::awaitable<void> bare_request() {
    const ob::QueuedItem& item = fixture().document.queue.front();
    http::CloudRequest request = ob::build_ingest_request({"127.0.0.1", server.port(), "/ingest"},
                                                          desktop_core::util::secret::SecretBytes(kSecret),
                                                          ob::write_batch_body(item, ob::ProducerHealth{199, 0, 0}));
    http::RequestBounds bounds;
    auto answer = co_await port->send(std::move(request), std::move(bounds));
    if (!answer) throw std::runtime_error("no answer");
    auto body = co_await http::read_body(std::move(*answer), ob::kReplyCap);
    if (!body) throw std::runtime_error("no body");
  }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OutboxDelivery(benchmark::State& state) {
  DeliveryBench f;
  constexpr int kReferences = 20;
  double delivery_time = 0;
  double reference_time = 0;
  double request_time = 0;
  double write_time = 0;
  for (auto _ : state) {
    auto outbox = f.queued();
    ob::OwnerContext context;
    auto start = std::chrono::steady_clock::now();
    const std::uint64_t settled = f.run(ob::deliver(*outbox, context, std::nullopt, rt::CancelToken()));
    const double per_event = seconds_since(start) / 200;
    if (settled != 200) throw std::runtime_error("not every event was settled");
    delivery_time += per_event;
    state.SetIterationTime(per_event);

    for (int i = 0; i < kReferences; ++i) {
      start = std::chrono::steady_clock::now();
      f.run(f.bare_request());
      const double request = seconds_since(start);
      start = std::chrono::steady_clock::now();
      if (!af::replace_quick(f.file, f.half_queue).written()) throw std::runtime_error("not written");
      const double write = seconds_since(start);
      request_time += request / kReferences;
      write_time += write / kReferences;
      reference_time += (request + write) / kReferences;
    }
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["per_event_us"] = delivery_time / n * 1e6;
  state.counters["request_us"] = request_time / n * 1e6;
  state.counters["write_us"] = write_time / n * 1e6;
  state.counters["time_ratio"] = delivery_time / reference_time;
  state.counters["aim_at_most"] = 1.3;
}
BENCHMARK(BM_OutboxDelivery)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->ReportAggregatesOnly(true);

}  // namespace
