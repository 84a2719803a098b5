/*
 * Reads the worker's control messages into typed structs. Each public reader hands read_message a
 * lambda; read_message makes sure the message is an object, runs the lambda and turns the segments
 * of a failure into a FieldPath. Inside a lambda the members are read one after another and the
 * first failure returns at once, so moving a read changes which path is reported when several
 * members are bad.
 */
#include "core/ipc/messages.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "core/ipc/wire/readers.hpp"
#include "core/json/join_path.hpp"

namespace desktop_core::ipc::messages {

namespace {

using wire::Read;
using wire::Segments;

// The message's "type", which must be exactly `kind`.
Read<void> read_type(const json::Object& members, std::string_view kind) {
  auto type = wire::read_text(members, "type");
  // A failed read and a text that differs from the expected kind give the same refusal, with the
  // path "type".
  if (!type || *type != kind) return std::unexpected(Segments{"type"});
  return {};
}

// One element of probe-result's checks: id, ok, detail.
Read<ProbeCheck> read_probe_check(const json::Value& value) {
  const json::Object* members = value.if_object();
  // An element that is not an object has no member to blame, so its own path is empty. Paths from
  // here start at the element: the list reader puts "checks" and the index in front, which makes
  // "id" into checks.0.id.
  if (!members) return std::unexpected(Segments{});
  auto id = wire::read_slug(*members, "id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto ok = wire::read_bool(*members, "ok");
  if (!ok) return std::unexpected(std::move(ok.error()));
  auto detail = wire::read_short_text_opt(*members, "detail");
  if (!detail) return std::unexpected(std::move(detail.error()));
  ProbeCheck out{std::string(*id), *ok, std::nullopt};
  // Two layers: the outer one says whether the read succeeded, the inner one whether the member
  // was there. An absent detail stays nullopt and is not an error.
  if (*detail) out.detail = std::string(**detail);
  return out;
}

// Runs a reader over the message's members; a failure becomes the FieldPath of `kind`.
template <class T, class ReadMembers>
std::expected<T, FieldPath> read_message(const json::Value& message, std::string_view kind, ReadMembers read) {
  const json::Object* members = message.if_object();
  // The reader runs only on an object, so the lambdas can take their members by reference without
  // a null check. Anything else fails with no segments, which gives the empty path.
  Read<T> out = members ? read(*members) : Read<T>(std::unexpected(Segments{}));
  if (!out) return std::unexpected(json::join_path(std::span<const std::string>(out.error()), kind));
  return std::move(*out);
}

}  // namespace

bool is_language(std::string_view code) {
  return std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code) != kLanguageCodes.end();
}

bool is_bridge_request(std::string_view kind) { return bridge_request_kind(kind).has_value(); }

std::optional<std::string_view> bridge_request_kind(std::string_view kind) {
  const auto* found = std::find(kBridgeRequestKinds.begin(), kBridgeRequestKinds.end(), kind);
  if (found == kBridgeRequestKinds.end()) return std::nullopt;
  return *found;
}

std::optional<std::string_view> message_type(const json::Value& message) {
  const json::Value* type = message.find("type");
  const std::string* text = type ? type->if_string() : nullptr;
  if (!text) return std::nullopt;
  // The view points into the message's own string, so it must not be used after the message is
  // changed or destroyed. Use bridge_request_kind for a kind that has to live longer.
  return std::string_view(*text);
}

// Counts the bytes that start a character and skips continuation bytes, which have the bits
// 10xxxxxx. The cut falls where the first character over the limit starts. For the bytes 61 C3 A9
// 62 and a limit of 2, 61 and C3 are counted, A9 is skipped, and 62 at index 3 finds the count
// full, so the first 3 bytes are returned. The result is a view into `text`, and a limit of 0
// gives an empty one.
std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::expected<SetupProgress, FieldPath> read_setup_progress(const json::Value& message) {
  return read_message<SetupProgress>(message, kSetupProgress, [](const json::Object& members) -> Read<SetupProgress> {
    if (auto type = read_type(members, kSetupProgress); !type) return std::unexpected(std::move(type.error()));
    SetupProgress out;
    // Pairs each member name with the field it fills. The loop follows this order, so it is also
    // the order in which failures are reported.
    const std::pair<std::string_view, std::optional<bool>*> flags[] = {
        {"extensionConnected", &out.extension_connected},
        {"sttConfigured", &out.stt_configured},
        {"meetJoined", &out.meet_joined},
        {"firstSubtitle", &out.first_subtitle}};
    for (const auto& [key, slot] : flags) {
      auto flag = wire::read_bool_opt(members, key);
      if (!flag) return std::unexpected(std::move(flag.error()));
      *slot = *flag;
    }
    return out;
  });
}

std::expected<Presence, FieldPath> read_presence(const json::Value& message) {
  // Unlike the other three readers, this one does not look at "type": an object of another type
  // whose members fit is accepted. A caller that needs the type to match must compare it first,
  // for example with message_type.
  return read_message<Presence>(message, kDesktopPresence, [](const json::Object& members) -> Read<Presence> {
    Presence out;
    auto detected = wire::read_bool(members, "extensionDetected");
    if (!detected) return std::unexpected(std::move(detected.error()));
    out.extension_detected = *detected;
    auto sessions = wire::read_u53(members, "activeSessions");
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    out.active_sessions = *sessions;
    auto lost = wire::read_bool(members, "connectionLost");
    if (!lost) return std::unexpected(std::move(lost.error()));
    out.connection_lost = *lost;
    auto session = wire::read_optional_nested_b(members, "session");
    if (!session) return std::unexpected(std::move(session.error()));
    out.session = std::move(*session);
    return out;
  });
}

std::expected<HelloMembers, FieldPath> read_worker_hello(const json::Value& message) {
  return read_message<HelloMembers>(message, kWorkerHello, [](const json::Object& members) -> Read<HelloMembers> {
    if (auto type = read_type(members, kWorkerHello); !type) return std::unexpected(std::move(type.error()));
    auto protocol = wire::read_u32_positive(members, "protocol");
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    auto runtime = wire::read_slash_pair(members, "runtime");
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    auto version = wire::read_dashed_text_64(members, "version");
    if (!version) return std::unexpected(std::move(version.error()));
    // Runtime and version are copied into strings of their own, so the result does not depend on
    // the message staying alive.
    return HelloMembers{*protocol, std::string(*runtime), std::string(*version)};
  });
}

std::expected<ProbeResult, FieldPath> read_probe_result(const json::Value& message) {
  return read_message<ProbeResult>(message, kProbeResult, [](const json::Object& members) -> Read<ProbeResult> {
    if (auto type = read_type(members, kProbeResult); !type) return std::unexpected(std::move(type.error()));
    // read_probe_check runs for the elements of the list, and one bad element refuses the whole
    // result.
    auto checks = wire::read_list_1_64(members, "checks", read_probe_check);
    if (!checks) return std::unexpected(std::move(checks.error()));
    return ProbeResult{std::move(*checks)};
  });
}

}  // namespace desktop_core::ipc::messages
