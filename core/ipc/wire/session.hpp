#pragma once

// The session record of a desktop-presence message (its member "session"), the one shape of the presence values,
// and the nested readers of it. Each nested reader takes the member's value: a value that is not an object fails
// with no segments, and the enclosing reader adds the member's name (session.voices.incoming.reason).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ipc/wire/readers.hpp"
#include "core/json/value.hpp"

namespace desktop_core::ipc::wire {

struct VoiceChoice {
  std::string voice;   // "studio" or "standard"
  std::string reason;  // at most 64 characters
  friend bool operator==(const VoiceChoice&, const VoiceChoice&) = default;
};

struct VoicePair {
  VoiceChoice incoming;
  VoiceChoice outgoing;
  friend bool operator==(const VoicePair&, const VoicePair&) = default;
};

struct PairSession {
  std::string kind;  // "meeting" or "demo"
  std::string user_lang;
  std::string peer_lang;
  std::uint64_t started_at = 0;  // milliseconds since the Unix epoch, at most 2^53 - 1
  std::optional<VoicePair> voices;
  friend bool operator==(const PairSession&, const PairSession&) = default;
};

struct MultiSession {
  std::string user_lang;
  std::vector<std::string> candidate_langs;  // 1 to 4
  std::uint64_t started_at = 0;
  friend bool operator==(const MultiSession&, const MultiSession&) = default;
};

using SessionMeta = std::variant<PairSession, MultiSession>;

// voice (read_studio_or_standard), then reason (read_text_64).
Read<VoiceChoice> read_voice_reason(const json::Value& value);
// incoming, then outgoing, each read with read_nested.
Read<VoicePair> read_voice_pair(const json::Value& value);
// mode (read_pair_or_multi); for multi: kind (read_meeting_tag), userLang, candidateLangs (read_list_1_4),
// startedAt (read_u53); for pair: kind (read_meeting_or_demo), userLang, peerLang, startedAt, voices
// (read_optional_nested). Languages are read with read_language_code.
Read<SessionMeta> read_language_plan(const json::Value& value);

// The member readers over the nested ones: a required object read by read_voice_reason, and optional ones read by
// read_voice_pair and read_language_plan. A failure inside gets the member's name added.
Read<VoiceChoice> read_nested(const json::Object& members, std::string_view name);
Read<std::optional<VoicePair>> read_optional_nested(const json::Object& members, std::string_view name);
Read<std::optional<SessionMeta>> read_optional_nested_b(const json::Object& members, std::string_view name);

}  // namespace desktop_core::ipc::wire
