#pragma once

// The only way a translate fetch or a refusal answers the extension: translate-fetch-headers, chunks and
// translate-fetch-end, or one translate-fetch-error, and nothing once the answer is complete or has failed.
// Dropping the guard answers "upstream_error" unless it answered, then hands the request's slot and id to the
// writer, which gives them back once the stream's last message is written.
//
//   FetchGuard guard(std::move(registration), port, token, FetchRelease{std::move(permit), std::move(entry)});
//   if (!guard.send_frame(frames::encode_translate_fetch_headers(guard.id(), 200, headers), "headers_too_large"))
//     return;
//   guard.send_chunk(bytes) && guard.send_end();

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/http/fetch_rules.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/bridge/translate/stream/abort_registry.hpp"
#include "core/ipc/translate_stream_port.hpp"
#include "core/rt/cancel.hpp"

namespace desktop_core::bridge::translate::stream {

// Body bytes per chunk message: each chunk is Base64 of at most this many bytes, decodable alone.
inline constexpr std::size_t kChunkBytes = 16384;

// What a request holds until its last message is written: its slot (in flight or refusal backlog) and its id.
struct FetchRelease {
  PoolSlot permit;
  PendingId entry;
};

// Move-only; belongs to one task.
class FetchGuard final : public http::FetchRefusals {
 public:
  FetchGuard(std::optional<AbortRegistration> registration, ipc::writer::TranslateStreamPort writer,
             rt::CancelToken token, std::optional<FetchRelease> release);
  FetchGuard(FetchGuard&&) noexcept = default;
  FetchGuard& operator=(FetchGuard&&) = delete;
  ~FetchGuard() override;

  // Ends the request with translate-fetch-error `code` as the stream's last message.
  void fail(std::string_view code) override;
  // translate-fetch-headers 403 {"content-type": "application/json"}, one chunk {"error": reason}, end; each
  // only once the one before was queued.
  void answer_forbidden(std::string_view reason) override;

  // Queues one encoded stream message: true when queued. An encoding over its budget fails the request with
  // `fallback`, any other refusal (of the encoder or the writer) with "upstream_error".
  bool send_frame(frames::ReplyPayload encoded, std::string_view fallback);
  // Queues `bytes` as chunk messages of kChunkBytes each (the last shorter); true when all were queued.
  bool send_chunk(std::span<const std::uint8_t> bytes);
  // Queues translate-fetch-end; the request is then complete.
  bool send_end();

  bool done() const { return state_ && state_->done; }
  // The id every answer carries.
  std::string_view id() const { return state_ && state_->release ? state_->release->entry.id() : std::string_view(); }

 private:
  struct State {
    std::optional<AbortRegistration> registration;
    ipc::writer::TranslateStreamPort writer;
    rt::CancelToken token;
    std::optional<FetchRelease> release;
    bool done = false;
  };
  std::unique_ptr<State> state_;  // null once moved from
};

}  // namespace desktop_core::bridge::translate::stream
