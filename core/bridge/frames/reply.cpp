/*
 * Turns reply fields into the finished bytes of JSON frames for the extension, and builds the
 * relay frames as JSON values. A byte encoder first checks its inputs, then hands encode a generic
 * lambda that writes the members through Out. That lambda runs once on a counting sink and once on
 * the real buffer, so it must produce the same bytes both times and keep no state between runs.
 * Opening braces come from encode; each lambda writes its own closing brace.
 */
#include "core/bridge/frames/reply.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "core/json/writer.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::bridge::frames {

using ipc::wire::count_chars;
using ipc::wire::Header;

namespace {

// Writes tokens in turn, stopping at the first failure; `result` holds it.
template <json::Sink S>
struct Out {
  S& sink;
  // Starts as success. After a failure no later call reaches the sink, so a whole chain needs only
  // one check at its end.
  json::WriteResult result{};

  // Bytes that need no escaping: punctuation and the fixed member names.
  Out& raw(std::string_view bytes) {
    if (result) result = json::write_raw(sink, bytes);
    return *this;
  }
  Out& text(std::string_view value) {
    // Quotes and escapes are added here, so values that come from outside go through text and not
    // raw.
    if (result) result = json::write_string(sink, value);
    return *this;
  }
  // A JSON string of the standard Base64 of `bytes`, which needs no escapes.
  Out& base64(std::span<const std::uint8_t> bytes) {
    raw("\"");
    // The counting sink never calls the lambda, so the Base64 work is done once, in the second
    // pass, straight into the buffer.
    if (result && !sink.write_filled(util::base64::encoded_size(bytes.size()),
                                     [&](char* at) { util::base64::encode_into(bytes, at); })) {
      // write_filled answers only with a bool, so its false becomes the same error that encode
      // reads as over budget in the first pass.
      result = std::unexpected(json::WriteError::refused);
    }
    return raw("\"");
  }
  Out& boolean(bool value) { return raw(value ? "true" : "false"); }
  Out& u64(std::uint64_t value) {
    if (result) result = json::write_u64(sink, value);
    return *this;
  }
  Out& i64(std::int64_t value) {
    if (result) result = json::write_i64(sink, value);
    return *this;
  }
  Out& f64(double value) {
    if (result) result = json::write_f64(sink, value);
    return *this;
  }
};

// The two passes over `body`, which writes everything after the opening brace, the closing one included.
template <class Body>
ReplyPayload encode(std::uint64_t budget, const Body& body) {
  // The count starts at 1 for the brace written below. The bridge-ready frame, for example, counts
  // 38 bytes from its body, which makes a buffer of 39: one brace, then the same 38 bytes.
  BudgetWriter counter(budget);
  if (json::WriteResult counted = body(counter); !counted) {
    // A refused write here means the counter hit the limit; other errors come from the content,
    // such as text that is not UTF-8.
    return std::unexpected(counted.error() == json::WriteError::refused ? NoFrame::over_budget : NoFrame::refused);
  }
  // The count fits the budget, which fits a size_t.
  SecretBuffer buffer(static_cast<std::size_t>(counter.count()));
  // Should the second pass differ from the first, the buffer is dropped, and its allocator wipes it.
  if (!buffer.write("{")) return std::unexpected(NoFrame::refused);
  // A short second pass fails as well as a long one, so a payload is never handed out with fewer
  // bytes than were counted.
  if (json::WriteResult written = body(buffer); !written || buffer.size() != buffer.capacity()) {
    return std::unexpected(NoFrame::refused);
  }
  return std::move(buffer).take();
}

// 2^53 - 1, the largest integer up to which a JavaScript number holds every whole value exactly.
constexpr std::int64_t kMaxStatus = 9007199254740991;

std::string_view as_str(CatalogAccess access) { return access == CatalogAccess::available ? "available" : "unavailable"; }
std::string_view as_str(VoiceGender gender) { return gender == VoiceGender::female ? "female" : "male"; }

}  // namespace

std::string_view display(NoFrame reason) {
  return reason == NoFrame::over_budget ? "bridge response over budget" : "bridge response refused";
}
std::string_view display(BudgetError) { return "bridge response over budget"; }
std::string_view display(ByteCountError) { return "body size overflow"; }

// A value other than stt_not_configured reads as relay_unavailable.
std::string_view as_str(OpenErrorCode code) {
  return code == OpenErrorCode::stt_not_configured ? "stt_not_configured" : "relay_unavailable";
}

// The error member is written whatever ok says, so a success reply carries it too. The type goes
// through text because the caller chooses it, while the other encoders have theirs fixed in the
// literal.
ReplyPayload encode_id_reply(std::string_view type, std::string_view id, bool ok, std::string_view error) {
  if (id.empty()) return std::unexpected(NoFrame::refused);
  return encode(kReplyBudget, [&]<class S>(S& sink) {
    // The lambda returns by value, so the result is copied out before the temporary Out ends.
    return Out<S>{sink}
        .raw(R"("type":)").text(type)
        .raw(R"(,"id":)").text(id)
        .raw(R"(,"ok":)").boolean(ok)
        .raw(R"(,"error":)").text(error)
        .raw("}")
        .result;
  });
}

ReplyPayload encode_tts_token_response(std::string_view id, std::string_view access_token, double expires_at) {
  // JSON has no form for NaN or infinity, so such an expiry is turned away before any counting.
  if (!std::isfinite(expires_at) || id.empty() || access_token.empty()) return std::unexpected(NoFrame::refused);
  return encode(kReplyBudget, [&]<class S>(S& sink) {
    return Out<S>{sink}
        .raw(R"("type":"tts-token-response","id":)").text(id)
        .raw(R"(,"ok":true,"accessToken":)").text(access_token)
        .raw(R"(,"expiresAt":)").f64(expires_at)
        .raw("}")
        .result;
  });
}

ReplyPayload encode_voice_ticket_response(std::string_view id, std::string_view ticket,
                                          std::uint64_t ticket_expires_at, std::uint64_t session_expires_at) {
  if (id.empty()) return std::unexpected(NoFrame::refused);
  // Both expiry times go out as unsigned integers, not as doubles, so no digit of a large value is
  // rounded away.
  return encode(kReplyBudget, [&]<class S>(S& sink) {
    return Out<S>{sink}
        .raw(R"("type":"voice-ticket-response","id":)").text(id)
        .raw(R"(,"ok":true,"ticket":)").text(ticket)
        .raw(R"(,"ticketExpiresAt":)").u64(ticket_expires_at)
        .raw(R"(,"sessionExpiresAt":)").u64(session_expires_at)
        .raw("}")
        .result;
  });
}

ReplyPayload encode_voice_catalog_response(std::string_view id, const CatalogView& catalog) {
  if (id.empty()) return std::unexpected(NoFrame::refused);
  return encode(kReplyBudget, [&]<class S>(S& sink) {
    Out<S> out{sink};
    out.raw(R"("type":"voice-catalog-response","id":)").text(id)
        .raw(R"(,"ok":true,"catalog":{"access":)").text(as_str(catalog.access))
        .raw(R"(,"voices":[)");
    // Local to the lambda so that it starts afresh in each pass. Kept outside, it would put a
    // comma before the first voice in the second pass, one byte more than was counted.
    bool first = true;
    for (const CatalogVoiceView& voice : catalog.voices) {
      out.raw(first ? R"({"id":)" : R"(,{"id":)").text(voice.id)
          .raw(R"(,"vendor":)").text(voice.vendor)
          .raw(R"(,"name":)").text(voice.name)
          .raw(R"(,"gender":)").text(as_str(voice.gender))
          .raw(R"(,"language":)").text(voice.language)
          .raw(R"(,"default":)").boolean(voice.is_default)
          .raw("}");
      first = false;
    }
    out.raw("]");
    // The catalog object is still open here, so the member lands beside voices; the two braces
    // below close the catalog and then the frame.
    if (catalog.tts_speedup != TtsSpeedup::unknown) {
      out.raw(R"(,"ttsSpeedup":)").text(catalog.tts_speedup == TtsSpeedup::on ? "on" : "off");
    }
    return out.raw("}}").result;
  });
}

namespace {

// The preview frame around the audio member `audio` writes.
template <class Audio>
ReplyPayload encode_preview(std::string_view id, const Audio& audio) {
  // The id is not checked here: both callers do that first. The callback returns the same Out it
  // was given, so an earlier failure still stops the closing brace.
  return encode(kReplyBudget, [&]<class S>(S& sink) {
    Out<S> out{sink};
    out.raw(R"("type":"voice-preview-response","id":)").text(id).raw(R"(,"ok":true,"audioBase64":)");
    return audio(out).raw("}").result;
  });
}

}  // namespace

ReplyPayload encode_voice_preview_response(std::string_view id, std::string_view audio_base64) {
  // A text of no more bytes than the limit has no more characters either.
  const bool too_long = audio_base64.size() > kMaxAudioBase64Chars && count_chars(audio_base64) > kMaxAudioBase64Chars;
  if (id.empty() || audio_base64.empty() || too_long) return std::unexpected(NoFrame::refused);
  // Nothing has checked that the text really is Base64, so it takes the escaping path.
  return encode_preview(id, [&]<class S>(Out<S>& out) -> Out<S>& { return out.text(audio_base64); });
}

ReplyPayload encode_voice_preview_audio(std::string_view id, std::span<const std::uint8_t> audio) {
  // Base64 is ASCII: its characters are its bytes.
  if (id.empty() || audio.empty() || util::base64::encoded_size(audio.size()) > kMaxAudioBase64Chars) {
    // 1125000 audio bytes make exactly 1500000 characters and pass; one byte more is refused here,
    // before anything is encoded.
    return std::unexpected(NoFrame::refused);
  }
  return encode_preview(id, [&]<class S>(Out<S>& out) -> Out<S>& { return out.base64(audio); });
}

ReplyPayload encode_translate_fetch_headers(std::string_view id, std::int64_t status, std::span<const Header> headers) {
  // Testing both ends avoids taking the absolute value, which overflows for the smallest 64-bit
  // integer.
  if (id.empty() || status > kMaxStatus || status < -kMaxStatus) return std::unexpected(NoFrame::refused);
  // One such name refuses the whole reply rather than dropping the header. In JavaScript,
  // assigning to that key sets an object's prototype instead of adding a member.
  if (std::any_of(headers.begin(), headers.end(), [](const Header& h) { return h.first == "__proto__"; })) {
    return std::unexpected(NoFrame::refused);
  }
  // Positions in byte order of the names, stable, so that the last of equal names is the caller's last value.
  std::vector<std::size_t> order(headers.size());
  // Sorting positions leaves the caller's headers untouched and copies no strings. For a=1, b=2,
  // a=3 the order becomes 0, 2, 1. It is worked out once, so both passes see the same sequence.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return headers[a].first < headers[b].first; });
  return encode(kStreamBudget, [&]<class S>(S& sink) {
    Out<S> out{sink};
    out.raw(R"("type":"translate-fetch-headers","id":)").text(id)
        .raw(R"(,"status":)").i64(status)
        .raw(R"(,"headers":{)");
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Header& header = headers[order[i]];
      // Equal names are neighbours after the sort, and all but the last are skipped: a=1, b=2, a=3
      // gives a=3, b=2. Names compare byte by byte, so two that differ in case both stay.
      if (i + 1 < order.size() && headers[order[i + 1]].first == header.first) continue;
      out.raw(first ? "" : ",").text(header.first).raw(":").text(header.second);
      // A flag rather than a test for position 0, since position 0 may be one of the skipped
      // duplicates.
      first = false;
    }
    return out.raw("}}").result;
  });
}

namespace {

// The chunk frame around the member `chunk` writes.
template <class Chunk>
ReplyPayload encode_chunk(std::string_view id, const Chunk& chunk) {
  // Checked here for both chunk encoders. An empty chunk is allowed and gives an empty string.
  if (id.empty()) return std::unexpected(NoFrame::refused);
  return encode(kStreamBudget, [&]<class S>(S& sink) {
    Out<S> out{sink};
    out.raw(R"("type":"translate-fetch-chunk","id":)").text(id).raw(R"(,"chunk":)");
    return chunk(out).raw("}").result;
  });
}

}  // namespace

ReplyPayload encode_translate_fetch_chunk(std::string_view id, std::string_view chunk) {
  return encode_chunk(id, [&]<class S>(Out<S>& out) -> Out<S>& { return out.text(chunk); });
}

ReplyPayload encode_translate_fetch_chunk_of(std::string_view id, std::span<const std::uint8_t> bytes) {
  // With the id "a" the frame takes 52 bytes besides the Base64 text, which leaves 1048515
  // characters. So 786384 bytes (1048512 characters) fit, and one more byte is over budget.
  return encode_chunk(id, [&]<class S>(Out<S>& out) -> Out<S>& { return out.base64(bytes); });
}

ReplyPayload encode_translate_fetch_end(std::string_view id) {
  if (id.empty()) return std::unexpected(NoFrame::refused);
  return encode(kStreamBudget, [&]<class S>(S& sink) {
    return Out<S>{sink}.raw(R"("type":"translate-fetch-end","id":)").text(id).raw("}").result;
  });
}

ReplyPayload encode_translate_fetch_error(std::string_view id, std::string_view error) {
  if (id.empty()) return std::unexpected(NoFrame::refused);
  return encode(kStreamBudget, [&]<class S>(S& sink) {
    return Out<S>{sink}
        .raw(R"("type":"translate-fetch-error","id":)").text(id)
        .raw(R"(,"error":)").text(error)
        .raw("}")
        .result;
  });
}

ReplyPayload encode_translate_fetch_bridge_ready() {
  // No inputs, so the lambda captures nothing and there is nothing to check.
  return encode(kReplyBudget, []<class S>(S& sink) {
    return Out<S>{sink}.raw(R"("type":"translate-fetch-bridge-ready"})").result;
  });
}

json::Value relay_open_grant_value(std::string_view req_id, std::uint32_t channel) {
  json::Object members;
  members.reserve(3);
  // Pushed in byte order of the names, an order to keep when a member is added.
  members.push_back("channel", json::Value(channel));
  members.push_back("reqId", json::Value(req_id));
  members.push_back("type", json::Value("relay-open-grant"));
  return json::Value(std::move(members));
}

json::Value relay_open_error_value(std::string_view req_id, OpenErrorCode code) {
  json::Object members;
  members.reserve(3);
  // "code" sorts before "reqId" and "type", so it goes first.
  members.push_back("code", json::Value(as_str(code)));
  members.push_back("reqId", json::Value(req_id));
  members.push_back("type", json::Value("relay-open-error"));
  return json::Value(std::move(members));
}

json::Value relay_bridge_ready_value() {
  json::Object members;
  members.push_back("type", json::Value("relay-bridge-ready"));
  return json::Value(std::move(members));
}

}  // namespace desktop_core::bridge::frames
