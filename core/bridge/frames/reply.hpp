#pragma once

// The desktop's replies to the extension: the exact bytes of each reply kind, sized against their budget before
// they are written. Every encoder runs the compact JSON writer twice: once into a BudgetWriter that only counts,
// then into a SecretBuffer of exactly the counted size. The payload comes back in a buffer that wipes its whole
// capacity when it is released, because replies carry tokens and tickets.
//
// A text that is not UTF-8 (an upstream header value, say) is refused rather than put on the link as invalid
// JSON; the caller's failure reply then applies. The three relay frames are JSON values instead, for
// ipc::frame::encode_message, with their members in byte order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "core/bridge/secret_buffer_error.hpp"
#include "core/ipc/wire/readers.hpp"
#include "core/json/value.hpp"
#include "core/util/copy_small.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::frames {

// The largest payload one frame carries (8 MiB less the channel and the kind), and that of a translate stream
// frame (1 MiB with its 9-byte header).
inline constexpr std::uint64_t kReplyBudget = 8388603;
inline constexpr std::uint64_t kStreamBudget = 1048567;
inline constexpr std::size_t kMaxAudioBase64Chars = 1500000;

// Why an encoder gave no frame.
enum class NoFrame : std::uint8_t {
  over_budget,  // the counted size passed the budget
  refused,      // an input rule failed, a text is not UTF-8, or the second pass failed
};
// "bridge response over budget", "bridge response refused".
std::string_view display(NoFrame reason);

// The payload bytes: exactly the encoded size, no spare capacity, wiped when released.
using ReplyPayload = std::expected<util::secret::SecretBytes, NoFrame>;

enum class BudgetError : std::uint8_t { over_budget };
std::string_view display(BudgetError);  // "bridge response over budget"

// The counting sink of the first pass. The count starts at 1, for the opening brace the first pass does not write.
// A write that would take the count past the limit (or wrap it) adds nothing and fails; an empty write always
// succeeds.
class BudgetWriter {
 public:
  explicit BudgetWriter(std::uint64_t limit) : limit_(limit) {}
  std::expected<void, BudgetError> add(std::string_view bytes) {
    if (bytes.empty()) return {};  // also when the count already stands past the limit
    if (bytes.size() > limit_ || count_ > limit_ - bytes.size()) return std::unexpected(BudgetError::over_budget);
    count_ += bytes.size();
    return {};
  }
  // The JSON writer's sink: false is BudgetError::over_budget.
  bool write(std::string_view bytes) { return add(bytes).has_value(); }
  // n bytes that `fill` would write: only counted.
  template <class Fill>
  bool write_filled(std::size_t n, Fill&&) {
    if (n > limit_ || count_ > limit_ - n) return false;
    count_ += n;
    return true;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 1;
  std::uint64_t limit_;
};

// The write target of the second pass: a buffer of a capacity fixed when it is made. A write that does not fit
// writes nothing and fails; an empty write always succeeds. Its storage is made at its full size up front, so a
// write never reallocates.
class SecretBuffer {
 public:
  explicit SecretBuffer(std::size_t capacity) : bytes_(capacity) {}
  std::expected<void, secret_buffer::SecretBufferError> append(std::string_view bytes) {
    if (bytes.size() > bytes_.size() - size_) {
      return std::unexpected(secret_buffer::SecretBufferError::capacity_exceeded);
    }
    util::copy_small(bytes_.data() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }
  // The JSON writer's sink: false is SecretBufferError::capacity_exceeded.
  bool write(std::string_view bytes) { return append(bytes).has_value(); }
  // n bytes written in place by fill(char* at), which writes exactly n; fails, writing nothing, when they do not
  // fit. For long texts made straight into the buffer (Base64), without a copy of their own.
  template <class Fill>
  bool write_filled(std::size_t n, Fill&& fill) {
    if (n > bytes_.size() - size_) return false;
    fill(reinterpret_cast<char*>(bytes_.data() + size_));
    size_ += n;
    return true;
  }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return bytes_.size(); }
  // The bytes written, in storage of exactly their size; the buffer is left empty.
  util::secret::SecretBytes take() && {
    bytes_.resize(size_);  // wipes what was never written
    size_ = 0;
    return std::move(bytes_);
  }

 private:
  util::secret::SecretBytes bytes_;  // capacity bytes, of which the first size_ are written
  std::size_t size_ = 0;
};

enum class ByteCountError : std::uint8_t { overflow };
std::string_view display(ByteCountError);  // "body size overflow"

// Counts the bytes of an upstream body; fails, adding nothing, when the sum would pass 2^64 - 1.
class ByteCounter {
 public:
  std::expected<void, ByteCountError> add(std::string_view bytes) {
    if (bytes.size() > UINT64_MAX - count_) return std::unexpected(ByteCountError::overflow);
    count_ += bytes.size();
    return {};
  }
  bool write(std::string_view bytes) { return add(bytes).has_value(); }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// The voice catalogue as voice-catalog-response writes it, borrowed from the caller.
enum class CatalogAccess : std::uint8_t { available, unavailable };
enum class VoiceGender : std::uint8_t { male, female };
enum class TtsSpeedup : std::uint8_t { on, off, unknown };
struct CatalogVoiceView {
  std::string_view id;
  std::string_view vendor;
  std::string_view name;
  VoiceGender gender = VoiceGender::male;
  std::string_view language;
  bool is_default = false;
};
struct CatalogView {
  CatalogAccess access = CatalogAccess::unavailable;
  std::span<const CatalogVoiceView> voices;
  TtsSpeedup tts_speedup = TtsSpeedup::unknown;  // unknown leaves the member out
};

// Members in the order written; each refuses an empty id. The first five and the bridge-ready frame have the reply
// budget, the translate stream frames the stream budget.
// {type, id, ok, error}, the type and ok flag chosen by the caller.
ReplyPayload encode_id_reply(std::string_view type, std::string_view id, bool ok, std::string_view error);
// {type, id, ok: true, accessToken, expiresAt}; refuses an empty token and an expiresAt that is not finite.
ReplyPayload encode_tts_token_response(std::string_view id, std::string_view access_token, double expires_at);
// {type, id, ok: true, ticket, ticketExpiresAt, sessionExpiresAt}.
ReplyPayload encode_voice_ticket_response(std::string_view id, std::string_view ticket,
                                          std::uint64_t ticket_expires_at, std::uint64_t session_expires_at);
// {type, id, ok: true, catalog: {access, voices: [{id, vendor, name, gender, language, default}], ttsSpeedup?}}.
ReplyPayload encode_voice_catalog_response(std::string_view id, const CatalogView& catalog);
// {type, id, ok: true, audioBase64}; refuses audio that is empty or longer than 1500000 characters.
ReplyPayload encode_voice_preview_response(std::string_view id, std::string_view audio_base64);
// The same frame with the audio's Base64 text written straight into the payload (no text of its own, no scan
// for escapes: Base64 needs none).
ReplyPayload encode_voice_preview_audio(std::string_view id, std::span<const std::uint8_t> audio);
// {type, id, status, headers}: one member per distinct name in byte order, the last value of a repeated name.
// Refuses a status beyond +-(2^53 - 1) and a header named "__proto__".
ReplyPayload encode_translate_fetch_headers(std::string_view id, std::int64_t status,
                                            std::span<const ipc::wire::Header> headers);
// {type, id, chunk}.
ReplyPayload encode_translate_fetch_chunk(std::string_view id, std::string_view chunk);
// The same with the chunk the standard Base64 of `bytes`, written straight into the payload.
ReplyPayload encode_translate_fetch_chunk_of(std::string_view id, std::span<const std::uint8_t> bytes);
// {type, id}.
ReplyPayload encode_translate_fetch_end(std::string_view id);
// {type, id, error}.
ReplyPayload encode_translate_fetch_error(std::string_view id, std::string_view error);
// {type}; never refused.
ReplyPayload encode_translate_fetch_bridge_ready();

enum class OpenErrorCode : std::uint8_t { stt_not_configured = 0, relay_unavailable = 2 };
std::string_view as_str(OpenErrorCode code);

// {"channel":…,"reqId":…,"type":"relay-open-grant"}.
json::Value relay_open_grant_value(std::string_view req_id, std::uint32_t channel);
// {"code":…,"reqId":…,"type":"relay-open-error"}.
json::Value relay_open_error_value(std::string_view req_id, OpenErrorCode code);
// {"type":"relay-bridge-ready"}.
json::Value relay_bridge_ready_value();

}  // namespace desktop_core::bridge::frames
