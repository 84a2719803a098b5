// Bridge frames: the request parser over one decoded message of each kind, and the two-pass reply encoding (count,
// write into a buffer of exactly that size, wipe on release) beside one compact write of the same reply value into
// a string, for a voice preview of 1500000 Base64 characters and for a text of bytes below 0x20 (6n + 2 bytes).
// The aim: both passes and the wipe in at most twice the single write's time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/bridge/frames/reply.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

namespace json = desktop_core::json;
namespace wire = desktop_core::ipc::wire;
namespace frames = desktop_core::bridge::frames;

// One typical message of each kind, in kRequestKinds' order, decoded as the link decodes it.
const std::vector<json::Value>& messages() {
  static const std::vector<json::Value> decoded = [] {
    const char* texts[] = {
        R"({"type":"relay-open-request","reqId":"r-1042","sessionNonce":"6f1c2a7e-33b4-4c2f-9a51-0d5e8f2b7c11",)"
        R"("direction":"in","listenParams":"model=nova-2&language=de&punctuate=true","sttMode":"multi"})",
        R"({"type":"tts-usage","chars":137})",
        R"({"type":"translate-fetch-request","id":"req-1042","url":"https://api.example.com/v1/translate",)"
        R"("method":"POST","headers":{"accept":"application/json","content-type":"application/json",)"
        R"("x-request":"abc"},"body":"{\"q\":\"hello world, how are you today?\",\"target\":\"de\"}"})",
        R"({"type":"translate-fetch-abort","id":"req-1042"})",
        R"({"type":"tts-token-request","id":"tts-1042"})",
        R"({"type":"voice-ticket-request","id":"ticket-1042"})",
        R"({"type":"voice-catalog-request","id":"catalog-1042"})",
        R"({"type":"voice-preview-request","id":"preview-1042","voiceId":"studio:de-anna-2","language":"de"})",
    };
    std::vector<json::Value> out;
    for (const char* text : texts) out.push_back(json::parse(text).value());
    return out;
  }();
  return decoded;
}

void BM_ParseBridgeRequest(benchmark::State& state, std::size_t kind) {
  const json::Value& message = messages()[kind];
  for (auto _ : state) {
    auto request = wire::parse_bridge_request(message);
    if (!request) state.SkipWithError("refused");
    benchmark::DoNotOptimize(request);
  }
}

const std::string& base64_audio() {
  static const std::string text = [] {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s(frames::kMaxAudioBase64Chars, 'A');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = kAlphabet[(i * 7 + i / 64) % 64];
    return s;
  }();
  return text;
}

// 1000000 bytes below 0x20 that have no short escape: 6000002 bytes written, within the reply budget.
const std::string& control_bytes() {
  static const std::string text = [] {
    std::string s(1000000, '\x01');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 2 ? 0x01 : 0x1f);
    return s;
  }();
  return text;
}

json::Value preview_value(const std::string& audio) {
  json::Object reply;
  reply.push_back("type", "voice-preview-response");
  reply.push_back("id", "preview-1042");
  reply.push_back("ok", true);
  reply.push_back("audioBase64", audio);
  return json::Value(std::move(reply));
}

// The two passes with the wipe when the payload is released, and one compact write of the same reply as a JSON
// value into a string, taken in turn within each iteration so that both meet the same load. The iteration's time
// is the two passes'; the counters give both means and their ratio.
void BM_PreviewEncoding(benchmark::State& state, const std::string& audio) {
  using Clock = std::chrono::steady_clock;
  const json::Value value = preview_value(audio);
  Clock::duration two_pass{};
  Clock::duration single{};
  std::size_t size = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    {
      auto payload = frames::encode_voice_preview_response("preview-1042", audio);
      if (!payload) state.SkipWithError("no frame");
      size = payload ? payload->size() : 0;
      benchmark::DoNotOptimize(payload);
    }
    const auto middle = Clock::now();
    {
      std::string out;
      if (!json::write_compact(value, out)) state.SkipWithError("not written");
      benchmark::DoNotOptimize(out);
    }
    const auto end = Clock::now();
    two_pass += middle - start;
    single += end - middle;
    state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
  }
  const double n = static_cast<double>(state.iterations());
  const double two_pass_us = std::chrono::duration<double, std::micro>(two_pass).count() / n;
  const double single_us = std::chrono::duration<double, std::micro>(single).count() / n;
  state.counters["two_pass_us"] = two_pass_us;
  state.counters["single_write_us"] = single_us;
  state.counters["ratio"] = two_pass_us / single_us;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

const int kRegistered = [] {
  for (std::size_t kind = 0; kind < wire::kRequestKinds.size(); ++kind) {
    benchmark::RegisterBenchmark(("BM_ParseBridgeRequest/" + std::string(wire::kRequestKinds[kind])).c_str(),
                                 BM_ParseBridgeRequest, kind);
  }
  benchmark::RegisterBenchmark("BM_PreviewEncoding/base64_1500000", BM_PreviewEncoding, base64_audio())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PreviewEncoding/controls_1000000", BM_PreviewEncoding, control_bytes())
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  return 0;
}();

}  // namespace
