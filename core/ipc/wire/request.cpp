/*
 * Turns a decoded control message into one typed request in two steps: "type" is matched to a
 * position in kRequestKinds, and that position selects the reader for the remaining members.
 * Member readers hand back views into the message, which are copied into the request as each one
 * succeeds; the first failure returns at once and drops the half-filled request. Failures travel
 * as segment lists and become a FieldPath only in parse_bridge_request. The relay-only entry point
 * shares the kind lookup and the relay member reader, so both accept the same relay messages.
 */
#include "core/ipc/wire/request.hpp"

#include <span>

#include "core/json/join_path.hpp"

namespace desktop_core::ipc::wire {

namespace {

// The lengths of "tts-usage" (9) and "translate-fetch-request" (23). A kind outside these bounds
// would be refused before it is compared, so they must follow any change to kRequestKinds.
constexpr std::size_t kShortestKind = 9;
constexpr std::size_t kLongestKind = 23;

// The position of the kind in kRequestKinds, or none.
std::optional<std::size_t> request_kind(const json::Value& type) {
  const std::string* text = type.if_string();
  // A "type" that is not a string gets the same answer as an unknown text: no kind.
  if (!text || text->size() < kShortestKind || text->size() > kLongestKind) return std::nullopt;
  for (std::size_t i = 0; i < kRequestKinds.size(); ++i) {
    if (*text == kRequestKinds[i]) return i;
  }
  return std::nullopt;
}

// Keeps absent and empty apart: none stays none, while a present "" becomes an owned empty string.
std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// Each reads one kind's members from an object, in the kind's order.
Read<RelayOpenRequest> read_relay_open_members(const json::Object& m) {
  RelayOpenRequest out;
  auto req_id = read_text(m, "reqId");
  if (!req_id) return std::unexpected(std::move(req_id.error()));
  out.req_id = *req_id;
  auto nonce = read_text(m, "sessionNonce");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  out.session_nonce = *nonce;
  auto direction = read_direction_field(m);
  if (!direction) return std::unexpected(std::move(direction.error()));
  out.direction = *direction;
  auto params = read_text_opt(m, "listenParams");
  if (!params) return std::unexpected(std::move(params.error()));
  out.listen_params = owned(*params);
  auto mode = read_stt_mode_field(m);
  if (!mode) return std::unexpected(std::move(mode.error()));
  // Both sides are optional, so an absent "sttMode" arrives here as a success holding none.
  out.stt_mode = *mode;
  return out;
}

Read<BridgeRequest> read_relay_open(const json::Object& m) {
  auto request = read_relay_open_members(m);
  if (!request) return std::unexpected(std::move(request.error()));
  return BridgeRequest(std::move(*request));
}

Read<BridgeRequest> read_tts_usage(const json::Object& m) {
  auto chars = read_number(m, "chars");
  if (!chars) return std::unexpected(std::move(chars.error()));
  return BridgeRequest(TtsUsage{*chars});
}

Read<BridgeRequest> read_translate_fetch(const json::Object& m, std::string id) {
  TranslateFetchRequest out;
  out.id = std::move(id);
  auto url = read_text(m, "url");
  if (!url) return std::unexpected(std::move(url.error()));
  out.url = *url;
  auto method = read_text_opt(m, "method");
  if (!method) return std::unexpected(std::move(method.error()));
  out.method = owned(*method);
  auto headers = read_headers_field(m);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // The outer check was for failure; this one is for presence. An absent member leaves out.headers
  // as none, and the pairs are copied in the order the reader gave them.
  if (*headers) {
    out.headers.emplace();
    out.headers->reserve((*headers)->size());
    for (const auto& [name, value] : **headers) out.headers->emplace_back(name, value);
  }
  auto body = read_body_field(m);
  if (!body) return std::unexpected(std::move(body.error()));
  out.body = owned(*body);
  return BridgeRequest(std::move(out));
}

Read<BridgeRequest> read_voice_preview(const json::Object& m, std::string id) {
  auto voice_id = read_voice_id_field(m, "voiceId");
  if (!voice_id) return std::unexpected(std::move(voice_id.error()));
  auto language = read_language_field(m);
  if (!language) return std::unexpected(std::move(language.error()));
  // The voice id is a view into the message and must be copied. The language is a view of the code
  // table's entry, which outlives the message, so it is stored as it is.
  return BridgeRequest(VoicePreviewRequest{std::move(id), std::string(*voice_id), *language});
}

// `kind` is a position in kRequestKinds.
Read<BridgeRequest> read_kind(std::size_t kind, const json::Object& m) {
  // Positions 0 and 1 branch off before "id" is read, because those kinds carry none and would
  // fail on it. The numbers are positions in kRequestKinds, so reordering that array means
  // changing them here too.
  if (kind == 0) return read_relay_open(m);
  if (kind == 1) return read_tts_usage(m);
  auto id_read = read_text(m, "id");
  if (!id_read) return std::unexpected(std::move(id_read.error()));
  std::string id(*id_read);
  switch (kind) {
    case 2: return read_translate_fetch(m, std::move(id));
    case 3: return BridgeRequest(TranslateFetchAbort{std::move(id)});
    case 4: return BridgeRequest(TtsTokenRequest{std::move(id)});
    case 5: return BridgeRequest(VoiceTicketRequest{std::move(id)});
    case 6: return BridgeRequest(VoiceCatalogRequest{std::move(id)});
    // Only position 7 gets here, since request_kind yields 0 to 7 and the others are handled
    // above. A kind added to the array without its own case would be read as a voice preview.
    default: return read_voice_preview(m, std::move(id));
  }
}

}  // namespace

std::expected<BridgeRequest, json::FieldPath> parse_bridge_request(const json::Value& message) {
  const json::Object* members = message.if_object();
  if (!members) return std::unexpected(json::FieldPath{"", std::string(kChildBridge)});
  const json::Value* type = members->find("type");
  const std::optional<std::size_t> kind = type ? request_kind(*type) : std::nullopt;
  if (!kind) return std::unexpected(json::FieldPath{"type", std::string(kChildBridge)});
  auto request = read_kind(*kind, *members);
  if (!request) {
    // From here on the kind is known, so the path carries its name instead of "child-bridge": a
    // tts-usage without "chars" gives the segments {"chars"} joined under "tts-usage".
    return std::unexpected(json::join_path(std::span<const std::string>(request.error()), kRequestKinds[*kind]));
  }
  return std::move(*request);
}

std::optional<RelayOpenRequest> parse_relay_open_request(const json::Value& message) {
  const json::Object* members = message.if_object();
  const json::Value* type = members ? members->find("type") : nullptr;
  // Comparing the optional with 0 covers two cases at once: an empty optional is unequal to 0, so
  // an unknown kind leaves here just like a known kind at another position.
  if (!type || request_kind(*type) != 0) return std::nullopt;
  auto request = read_relay_open_members(*members);
  if (!request) return std::nullopt;
  return std::move(*request);
}

}  // namespace desktop_core::ipc::wire
