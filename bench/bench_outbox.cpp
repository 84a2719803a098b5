// The outbox file of a full queue (200 health entries of the largest kind an event can take, about 450 bytes each
// in the file): loading it beside a bare json::parse of the same bytes (aim: at most twice its time), and writing
// it beside a replace_quick of the already serialised bytes (aim: at most 1.25 times its time). The writes are
// those of a queue already written once, as the owner's are after every change: an item keeps its event's text
// from its first write. Each pair runs in the same program on the same file; on a loaded machine run it with
// --benchmark_repetitions=15 --benchmark_enable_random_interleaving=true and compare the medians.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/analytics/event.hpp"
#include "core/analytics/outbox/document.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/ids.hpp"

namespace {

namespace an = desktop_core::analytics;
namespace ob = desktop_core::analytics::outbox;
namespace af = desktop_core::store::atomic_file;
namespace json = desktop_core::json;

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

}  // namespace
