// The bounded run's lateness: how long after its limit run_bounded answers for a child that never ends (the kill
// at the limit, the wait for the child's end, the reap), p50 and p99 of 100 runs beside the aim of 15 ms at p99.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "shell/import_env/bounded.hpp"

namespace {

namespace bounded = velquarin_desktop_lib::import_env::bounded;
using namespace std::chrono_literals;

constexpr int kRuns = 100;
constexpr auto kLimit = 50ms;

void BM_LatenessPastTheLimit(benchmark::State& state) {
  const bounded::Command never_ends{"/bin/sh", {"-c", "exec sleep 600"}};
  std::vector<double> late_ms;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const auto answer = bounded::run_bounded(never_ends, kLimit);
      const auto took = std::chrono::steady_clock::now() - start;
      if (answer) {
        std::fprintf(stderr, "bench_bounded: a child that never ends was answered\n");
        std::abort();
      }
      late_ms.push_back(std::chrono::duration<double, std::milli>(took - kLimit).count());
    }
    state.SetIterationTime(0);
  }
  std::sort(late_ms.begin(), late_ms.end());
  const auto at = [&](double q) { return late_ms[static_cast<std::size_t>(q * static_cast<double>(late_ms.size() - 1))]; };
  state.counters["limit_ms"] = static_cast<double>(kLimit.count());
  state.counters["late_p50_ms"] = at(0.50);
  state.counters["late_p99_ms"] = at(0.99);
  state.counters["late_max_ms"] = late_ms.back();
  state.counters["aim_p99_ms"] = 15;
}
BENCHMARK(BM_LatenessPastTheLimit)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
