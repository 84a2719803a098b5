/*
 * Reads a session object by descending through its nested objects: read_language_plan picks the
 * pair or multi form from "mode", and the pair form goes on through read_optional_nested and
 * read_voice_pair to read_nested and read_voice_reason. Each level stops at its first bad member
 * and returns a segment list, to which the enclosing level appends its own name on the way out.
 * Texts are copied into the result, so it does not depend on the message.
 */
#include "core/ipc/wire/session.hpp"

#include <utility>

namespace desktop_core::ipc::wire {

namespace {

// A failure coming out of a member's value gets the member's name.
std::unexpected<Segments> inside(Segments segments, std::string_view name) {
  // Appending keeps the list innermost first. A bad "reason" starts as {"reason"}, becomes
  // {"reason", "incoming"} in read_nested, then {"reason", "incoming", "voices"} in
  // read_optional_nested.
  segments.emplace_back(name);
  return std::unexpected(std::move(segments));
}

Read<SessionMeta> read_multi(const json::Object& members) {
  MultiSession multi;
  // The kind is only checked, not kept: MultiSession has no field for it, as "meeting" is the one
  // value that passes.
  if (auto kind = read_meeting_tag(members, "kind"); !kind) return std::unexpected(std::move(kind.error()));
  auto user = read_language_code(members, "userLang");
  if (!user) return std::unexpected(std::move(user.error()));
  multi.user_lang = *user;
  auto candidates = read_list_1_4(members, "candidateLangs");
  // Needs no call to inside, because the list reader has already added index and name: a bad third
  // code arrives as {"2", "candidateLangs"}.
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  // The reader yields views, while the session holds strings, so each code is copied here.
  multi.candidate_langs.assign(candidates->begin(), candidates->end());
  auto started = read_u53(members, "startedAt");
  if (!started) return std::unexpected(std::move(started.error()));
  multi.started_at = *started;
  return SessionMeta(std::move(multi));
}

Read<SessionMeta> read_pair(const json::Object& members) {
  PairSession pair;
  auto kind = read_meeting_or_demo(members, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  pair.kind = as_str(*kind);
  auto user = read_language_code(members, "userLang");
  if (!user) return std::unexpected(std::move(user.error()));
  pair.user_lang = *user;
  auto peer = read_language_code(members, "peerLang");
  if (!peer) return std::unexpected(std::move(peer.error()));
  pair.peer_lang = *peer;
  auto started = read_u53(members, "startedAt");
  if (!started) return std::unexpected(std::move(started.error()));
  pair.started_at = *started;
  // Read last, so a fault in an earlier member is reported first. Absent voices leave none in the
  // pair, but a present and bad value fails the whole session.
  auto voices = read_optional_nested(members, "voices");
  if (!voices) return std::unexpected(std::move(voices.error()));
  pair.voices = std::move(*voices);
  return SessionMeta(std::move(pair));
}

}  // namespace

Read<VoiceChoice> read_voice_reason(const json::Value& value) {
  const json::Object* members = value.if_object();
  // The empty list means the value itself is at fault; this function does not know the member's
  // name, so the caller adds it.
  if (!members) return std::unexpected(Segments{});
  auto voice = read_studio_or_standard(*members, "voice");
  if (!voice) return std::unexpected(std::move(voice.error()));
  auto reason = read_text_64(*members, "reason");
  if (!reason) return std::unexpected(std::move(reason.error()));
  return VoiceChoice{std::string(as_str(*voice)), std::string(*reason)};
}

Read<VoicePair> read_voice_pair(const json::Value& value) {
  const json::Object* members = value.if_object();
  if (!members) return std::unexpected(Segments{});
  auto incoming = read_nested(*members, "incoming");
  if (!incoming) return std::unexpected(std::move(incoming.error()));
  auto outgoing = read_nested(*members, "outgoing");
  if (!outgoing) return std::unexpected(std::move(outgoing.error()));
  return VoicePair{std::move(*incoming), std::move(*outgoing)};
}

Read<SessionMeta> read_language_plan(const json::Value& value) {
  const json::Object* members = value.if_object();
  if (!members) return std::unexpected(Segments{});
  auto mode = read_pair_or_multi(*members, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  // SessionMode has two values, so anything but multi is pair. Members of the form not chosen are
  // not looked at: a "peerLang" in a multi session has no effect, whatever it holds.
  return *mode == SessionMode::multi ? read_multi(*members) : read_pair(*members);
}

Read<VoiceChoice> read_nested(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  // An absent member and one that is not an object end in the same list, for example {"incoming"},
  // so a caller cannot tell them apart.
  if (!value) return inside(Segments{}, name);
  auto read = read_voice_reason(*value);
  if (!read) return inside(std::move(read.error()), name);
  return read;
}

Read<std::optional<VoicePair>> read_optional_nested(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  // Only absence counts as none. A member that is present but null goes on to read_voice_pair,
  // fails there as a non-object, and comes back as {"voices"}.
  if (!value) return std::optional<VoicePair>();
  auto read = read_voice_pair(*value);
  if (!read) return inside(std::move(read.error()), name);
  return std::optional<VoicePair>(std::move(*read));
}

Read<std::optional<SessionMeta>> read_optional_nested_b(const json::Object& members, std::string_view name) {
  const json::Value* value = members.find(name);
  // As in read_optional_nested, absence is a success holding none, which callers must keep apart
  // from a failed read.
  if (!value) return std::optional<SessionMeta>();
  auto read = read_language_plan(*value);
  if (!read) return inside(std::move(read.error()), name);
  return std::optional<SessionMeta>(std::move(*read));
}

}  // namespace desktop_core::ipc::wire
