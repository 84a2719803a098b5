// The bridges' hot paths. A voice preview of the largest size, from its answer bytes to the reply payload (the
// Base64 text, the encoder's two passes and the wipes of the body, the text and the payload), against OpenSSL's
// EVP_EncodeBlock of the same bytes in the same run. Aim: at most 3 times its time.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/voice/voice_bridge.hpp"

namespace {

namespace http = desktop_core::bridge::http;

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

void BM_VoicePreviewReply(benchmark::State& state) {
  const std::vector<std::uint8_t> source = audio_bytes();
  for (auto _ : state) {
    state.PauseTiming();
    http::WipingBytes body{std::span<const std::uint8_t>(source)};
    state.ResumeTiming();
    {
      const http::WipingBytes text = desktop_core::bridge::voice::base64(body.bytes());
      body.wipe();
      auto payload = desktop_core::bridge::frames::encode_voice_preview_response("preview-1", text.view());
      benchmark::DoNotOptimize(payload);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPreviewBytes));
}
BENCHMARK(BM_VoicePreviewReply)->Unit(benchmark::kMicrosecond);

void BM_EvpEncodeBlock(benchmark::State& state) {
  const std::vector<std::uint8_t> source = audio_bytes();
  std::vector<std::uint8_t> text((kPreviewBytes + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(text.data(), source.data(), static_cast<int>(source.size())));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPreviewBytes));
}
BENCHMARK(BM_EvpEncodeBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
