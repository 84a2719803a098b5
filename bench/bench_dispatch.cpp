// Dispatching control messages of a running worker: a bridge request through a trivial route, and a presence
// message read into its typed value (the reader with member paths).

#include <benchmark/benchmark.h>

#include <string>

#include "core/ipc/dispatch.hpp"
#include "core/ipc/reader.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;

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

}  // namespace
