#pragma once

// The extension's bridge requests: a decoded control message read into one typed request, or the FieldPath of
// the first member that is missing or bad. The parser neither logs nor answers; the bridge that owns a kind
// decides what an invalid request gets. Limits a bridge adds beyond these rules are that bridge's.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ipc/wire/readers.hpp"
#include "core/json/field_path.hpp"
#include "core/json/value.hpp"

namespace desktop_core::ipc::wire {

// The eight request kinds, in the order of BridgeRequest's alternatives.
inline constexpr std::array<std::string_view, 8> kRequestKinds = {
    "relay-open-request",   "tts-usage",          "translate-fetch-request", "translate-fetch-abort",
    "tts-token-request",    "voice-ticket-request", "voice-catalog-request", "voice-preview-request"};
// The kind of a FieldPath whose "type" itself failed.
inline constexpr std::string_view kChildBridge = "child-bridge";

// Every text is an owned copy, so a request outlives its message.
struct RelayOpenRequest {
  std::string req_id;
  std::string session_nonce;
  Direction direction = Direction::in;
  std::optional<std::string> listen_params;
  std::optional<SttMode> stt_mode;
  friend bool operator==(const RelayOpenRequest&, const RelayOpenRequest&) = default;
};
struct TtsUsage {
  double chars = 0;  // finite; the range is the tts bridge's
  friend bool operator==(const TtsUsage&, const TtsUsage&) = default;
};
struct TranslateFetchRequest {
  std::string id;
  std::string url;
  std::optional<std::string> method;
  std::optional<std::vector<std::pair<std::string, std::string>>> headers;  // ascending byte order of the names
  std::optional<std::string> body;  // at most 1000000 UTF-16 units
  friend bool operator==(const TranslateFetchRequest&, const TranslateFetchRequest&) = default;
};
struct TranslateFetchAbort {
  std::string id;
  friend bool operator==(const TranslateFetchAbort&, const TranslateFetchAbort&) = default;
};
struct TtsTokenRequest {
  std::string id;
  friend bool operator==(const TtsTokenRequest&, const TtsTokenRequest&) = default;
};
struct VoiceTicketRequest {
  std::string id;
  friend bool operator==(const VoiceTicketRequest&, const VoiceTicketRequest&) = default;
};
struct VoiceCatalogRequest {
  std::string id;
  friend bool operator==(const VoiceCatalogRequest&, const VoiceCatalogRequest&) = default;
};
struct VoicePreviewRequest {
  std::string id;
  std::string voice_id;
  std::string_view language;  // the code table's own entry
  friend bool operator==(const VoicePreviewRequest&, const VoicePreviewRequest&) = default;
};

// One request; the alternative says its kind (index i is kRequestKinds[i]).
struct BridgeRequest
    : std::variant<wire::RelayOpenRequest, wire::TtsUsage, wire::TranslateFetchRequest,
                   wire::TranslateFetchAbort, wire::TtsTokenRequest, wire::VoiceTicketRequest,
                   wire::VoiceCatalogRequest, wire::VoicePreviewRequest> {
  using RelayOpenRequest = wire::RelayOpenRequest;
  using TtsUsage = wire::TtsUsage;
  using TranslateFetchRequest = wire::TranslateFetchRequest;
  using TranslateFetchAbort = wire::TranslateFetchAbort;
  using TtsTokenRequest = wire::TtsTokenRequest;
  using VoiceTicketRequest = wire::VoiceTicketRequest;
  using VoiceCatalogRequest = wire::VoiceCatalogRequest;
  using VoicePreviewRequest = wire::VoicePreviewRequest;
  using variant::variant;

  std::string_view kind() const { return kRequestKinds[index()]; }
};

// Reads "type" (the kind, compared as bytes; any other value fails with "child-bridge" at "type", a message that
// is not an object at the empty path), then the kind's members in a fixed order ("id" first for the kinds that
// carry one); the first failure wins, and members the kind does not name are never looked at.
std::expected<BridgeRequest, json::FieldPath> parse_bridge_request(const json::Value& message);
// The same for a relay-open-request alone, none where parse_bridge_request fails or reads another kind: for the
// relay intake, which drops any failure without asking where it lies, so no path is put together.
std::optional<RelayOpenRequest> parse_relay_open_request(const json::Value& message);

}  // namespace desktop_core::ipc::wire
