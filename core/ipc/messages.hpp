#pragma once

// The control messages that the worker sends, as typed values, and their readers, built on the wire forms' member
// readers (core/ipc/wire) so that worker messages and bridge requests follow one set of rules. Every reader checks
// the members it names in a fixed order, stops at the first failure and reports the dotted path of the member that
// failed (session.voices.incoming.reason, session.candidateLangs.2, checks.0.id). Members a reader does not name
// are ignored.
//
// Number members accept a JSON integer, or a double that is integral and no larger in magnitude than 2^53 - 1
// (3.0 counts as 3, 3.5 is refused); the ranges are inclusive.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/i18n/languages.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/ipc/wire/session.hpp"
#include "core/json/field_path.hpp"
#include "core/json/value.hpp"

namespace desktop_core::ipc::messages {

inline constexpr std::uint64_t kMaxSafeInteger = wire::kMaxSafeInteger;  // 2^53 - 1

// The 35 language codes of the translations (their one table); a language member must equal one of them exactly.
inline constexpr const auto& kLanguageCodes = i18n::SUPPORTED_LANGUAGES;

// The request kinds that bridges serve; only these can be routed.
inline constexpr const auto& kBridgeRequestKinds = wire::kRequestKinds;

inline constexpr std::string_view kWorkerHello = "worker-hello";
inline constexpr std::string_view kProbeResult = "probe-result";
inline constexpr std::string_view kSetupProgress = "setup-progress";
inline constexpr std::string_view kDesktopPresence = "desktop-presence";

bool is_language(std::string_view code);
bool is_bridge_request(std::string_view kind);
// The table's own entry for a bridge request kind, which outlives any message; none for any other text.
std::optional<std::string_view> bridge_request_kind(std::string_view kind);

// The "type" of a control message: none when the message is not an object or "type" is missing or not a string.
std::optional<std::string_view> message_type(const json::Value& message);

// A reader's refusal: the message kind and the path of the member that failed (empty when the message is not an
// object at all).
using json::FieldPath;

// setup-progress: four flags, each absent, false or true.
struct SetupProgress {
  std::optional<bool> extension_connected;
  std::optional<bool> stt_configured;
  std::optional<bool> meet_joined;
  std::optional<bool> first_subtitle;
  friend bool operator==(const SetupProgress&, const SetupProgress&) = default;
};

// The presence session, in the one shape the wire forms' session reader yields.
using SessionVoice = wire::VoiceChoice;
using SessionVoices = wire::VoicePair;
using PairSession = wire::PairSession;
using MultiSession = wire::MultiSession;
using PresenceSession = wire::SessionMeta;

// desktop-presence.
struct Presence {
  bool extension_detected = false;
  std::uint64_t active_sessions = 0;  // at most 2^53 - 1
  bool connection_lost = false;
  std::optional<PresenceSession> session;
  friend bool operator==(const Presence&, const Presence&) = default;
};

// The members of a worker-hello as read, before the protocol is compared with the host's.
struct HelloMembers {
  std::uint32_t protocol = 0;
  std::string runtime;
  std::string version;
};

struct ProbeCheck {
  std::string id;
  bool ok = false;
  std::optional<std::string> detail;
  friend bool operator==(const ProbeCheck&, const ProbeCheck&) = default;
};

// probe-result: 1 to 64 checks.
struct ProbeResult {
  std::vector<ProbeCheck> checks;
  friend bool operator==(const ProbeResult&, const ProbeResult&) = default;
};

// Order: the four flags as declared above ("type" first).
std::expected<SetupProgress, FieldPath> read_setup_progress(const json::Value& message);
// Order: extensionDetected, activeSessions, connectionLost, session (mode first, then the mode's members).
std::expected<Presence, FieldPath> read_presence(const json::Value& message);
// Order: type, protocol, runtime, version.
std::expected<HelloMembers, FieldPath> read_worker_hello(const json::Value& message);
// Order: type, checks (each: id, ok, detail).
std::expected<ProbeResult, FieldPath> read_probe_result(const json::Value& message);

// The first `max_chars` characters (Unicode scalar values) of UTF-8 text, never cutting one in half.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace desktop_core::ipc::messages
