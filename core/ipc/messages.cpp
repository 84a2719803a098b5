#include "core/ipc/messages.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "core/json/field_error.hpp"

namespace desktop_core::ipc::messages {

namespace {

// A failed read: the path gathered from the failing member outwards, innermost first.
using Path = std::vector<std::string>;
template <class T>
using Read = std::expected<T, Path>;

Path fail_at(std::string segment) { return Path{std::move(segment)}; }
Path fail_here() { return Path{}; }

// Adds the enclosing member's name to a failure coming out of it.
template <class T>
Read<T> inside(Read<T> read, std::string_view segment) {
  if (!read) read.error().emplace_back(segment);
  return read;
}

MessageError to_error(std::string_view kind, const Path& path) {
  json::FieldError joined = json::join_path(std::span<const std::string>(path), kind);
  return MessageError{std::move(joined.what), std::move(joined.path)};
}

std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z'); }

// An integer under the number rule: a JSON integer, or an integral double within 2^53 - 1.
std::optional<std::uint64_t> as_integer(const json::Value& value) {
  if (const auto* u = value.if_u64()) return *u;
  if (value.if_i64()) return std::nullopt;  // negative: below every range these messages use
  if (const auto* d = value.if_f64()) {
    if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) > static_cast<double>(kMaxSafeInteger)) {
      return std::nullopt;
    }
    if (*d < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

// Readers of one member of `object`. Each fails at the member's own name.
Read<bool> required_bool(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value || !value->if_bool()) return std::unexpected(fail_at(std::string(key)));
  return *value->if_bool();
}

Read<std::optional<bool>> optional_bool(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (!value) return std::optional<bool>();
  if (!value->if_bool()) return std::unexpected(fail_at(std::string(key)));
  return std::optional<bool>(*value->if_bool());
}

Read<std::uint64_t> required_integer(const json::Object& object, std::string_view key, std::uint64_t min,
                                     std::uint64_t max) {
  const json::Value* value = object.find(key);
  const std::optional<std::uint64_t> n = value ? as_integer(*value) : std::nullopt;
  if (!n || *n < min || *n > max) return std::unexpected(fail_at(std::string(key)));
  return *n;
}

template <class Check>
Read<std::string> required_string(const json::Object& object, std::string_view key, Check check) {
  const json::Value* value = object.find(key);
  const std::string* text = value ? value->if_string() : nullptr;
  if (!text || !check(std::string_view(*text))) return std::unexpected(fail_at(std::string(key)));
  return *text;
}

Read<std::string> required_equal(const json::Object& object, std::string_view key, std::string_view expected) {
  return required_string(object, key, [expected](std::string_view s) { return s == expected; });
}

Read<std::string> required_language(const json::Object& object, std::string_view key) {
  return required_string(object, key, is_language);
}

// name "/" version: name 1 to 32 of a-z, version 1 to 64 of A-Z a-z 0-9 + - .
bool valid_runtime(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, slash);
  const std::string_view version = text.substr(slash + 1);
  if (name.empty() || name.size() > 32 || !std::all_of(name.begin(), name.end(), is_lower)) return false;
  if (version.empty() || version.size() > 64) return false;
  return std::all_of(version.begin(), version.end(),
                     [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

// Three non-empty runs of digits joined by ".", optionally "-" and a non-empty suffix of A-Z a-z 0-9 - .;
// at most 64 characters.
bool valid_version(std::string_view text) {
  if (text.size() > 64) return false;
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start) return false;
  }
  if (i == text.size()) return true;
  if (text[i] != '-') return false;
  const std::string_view suffix = text.substr(i + 1);
  return !suffix.empty() &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return is_alnum(c) || c == '-' || c == '.'; });
}

// 1 to 64 bytes; the first a-z or 0-9, the rest a-z, 0-9 or "-".
bool valid_check_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (!is_lower(id[0]) && !is_digit(id[0])) return false;
  return std::all_of(id.begin() + 1, id.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

const json::Object* object_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_object() : nullptr;
}

Read<SessionVoice> read_voice(const json::Object& voices, std::string_view key) {
  const json::Object* voice = object_member(voices, key);
  if (!voice) return std::unexpected(fail_at(std::string(key)));
  auto read = [&]() -> Read<SessionVoice> {
    auto name = required_string(*voice, "voice", [](std::string_view s) { return s == "standard" || s == "studio"; });
    if (!name) return std::unexpected(name.error());
    auto reason = required_string(*voice, "reason", [](std::string_view s) { return count_chars(s) <= 64; });
    if (!reason) return std::unexpected(reason.error());
    return SessionVoice{std::move(*name), std::move(*reason)};
  };
  return inside(read(), key);
}

Read<PairSession> read_pair(const json::Object& session) {
  PairSession pair;
  auto kind = required_string(session, "kind", [](std::string_view s) { return s == "demo" || s == "meeting"; });
  if (!kind) return std::unexpected(kind.error());
  pair.kind = std::move(*kind);
  auto user = required_language(session, "userLang");
  if (!user) return std::unexpected(user.error());
  pair.user_lang = std::move(*user);
  auto peer = required_language(session, "peerLang");
  if (!peer) return std::unexpected(peer.error());
  pair.peer_lang = std::move(*peer);
  auto started = required_integer(session, "startedAt", 0, kMaxSafeInteger);
  if (!started) return std::unexpected(started.error());
  pair.started_at = *started;
  if (const json::Value* voices_value = session.find("voices")) {
    const json::Object* voices = voices_value->if_object();
    if (!voices) return std::unexpected(fail_at("voices"));
    auto incoming = inside(read_voice(*voices, "incoming"), "voices");
    if (!incoming) return std::unexpected(incoming.error());
    auto outgoing = inside(read_voice(*voices, "outgoing"), "voices");
    if (!outgoing) return std::unexpected(outgoing.error());
    pair.voices = SessionVoices{std::move(*incoming), std::move(*outgoing)};
  }
  return pair;
}

Read<MultiSession> read_multi(const json::Object& session) {
  MultiSession multi;
  if (auto kind = required_equal(session, "kind", "meeting"); !kind) return std::unexpected(kind.error());
  auto user = required_language(session, "userLang");
  if (!user) return std::unexpected(user.error());
  multi.user_lang = std::move(*user);
  const json::Value* candidates_value = session.find("candidateLangs");
  const json::Array* candidates = candidates_value ? candidates_value->if_array() : nullptr;
  if (!candidates || candidates->empty() || candidates->size() > 4) return std::unexpected(fail_at("candidateLangs"));
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    const std::string* code = (*candidates)[i].if_string();
    if (!code || !is_language(*code)) {
      return std::unexpected(Path{std::to_string(i), "candidateLangs"});
    }
    multi.candidate_langs.push_back(*code);
  }
  auto started = required_integer(session, "startedAt", 0, kMaxSafeInteger);
  if (!started) return std::unexpected(started.error());
  multi.started_at = *started;
  return multi;
}

Read<PresenceSession> read_session(const json::Object& session) {
  const json::Value* mode_value = session.find("mode");
  const std::string* mode = mode_value ? mode_value->if_string() : nullptr;
  if (mode && *mode == "pair") {
    auto pair = read_pair(session);
    if (!pair) return std::unexpected(pair.error());
    return PresenceSession(std::move(*pair));
  }
  if (mode && *mode == "multi") {
    auto multi = read_multi(session);
    if (!multi) return std::unexpected(multi.error());
    return PresenceSession(std::move(*multi));
  }
  return std::unexpected(fail_at("mode"));
}

Read<ProbeCheck> read_check(const json::Value& value) {
  const json::Object* check = value.if_object();
  if (!check) return std::unexpected(fail_here());
  auto id = required_string(*check, "id", valid_check_id);
  if (!id) return std::unexpected(id.error());
  auto ok = required_bool(*check, "ok");
  if (!ok) return std::unexpected(ok.error());
  ProbeCheck out{std::move(*id), *ok, std::nullopt};
  if (const json::Value* detail = check->find("detail")) {
    const std::string* text = detail->if_string();
    if (!text || count_chars(*text) > 1024) return std::unexpected(fail_at("detail"));
    out.detail = *text;
  }
  return out;
}

}  // namespace

bool is_language(std::string_view code) {
  return std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code) != kLanguageCodes.end();
}

bool is_bridge_request(std::string_view kind) {
  return std::find(kBridgeRequestKinds.begin(), kBridgeRequestKinds.end(), kind) != kBridgeRequestKinds.end();
}

std::optional<std::string_view> message_type(const json::Value& message) {
  const json::Value* type = message.find("type");
  const std::string* text = type ? type->if_string() : nullptr;
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

std::string MessageError::display() const { return "invalid IPC message " + kind + " at field `" + path + "`"; }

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

std::expected<SetupProgress, MessageError> read_setup_progress(const json::Value& message) {
  auto read = [&]() -> Read<SetupProgress> {
    const json::Object* object = message.if_object();
    if (!object) return std::unexpected(fail_here());
    if (auto type = required_equal(*object, "type", kSetupProgress); !type) return std::unexpected(type.error());
    SetupProgress out;
    const std::pair<std::string_view, std::optional<bool>*> flags[] = {
        {"extensionConnected", &out.extension_connected},
        {"sttConfigured", &out.stt_configured},
        {"meetJoined", &out.meet_joined},
        {"firstSubtitle", &out.first_subtitle}};
    for (const auto& [key, slot] : flags) {
      auto flag = optional_bool(*object, key);
      if (!flag) return std::unexpected(flag.error());
      *slot = *flag;
    }
    return out;
  };
  auto read_out = read();
  if (!read_out) return std::unexpected(to_error(kSetupProgress, read_out.error()));
  return std::move(*read_out);
}

std::expected<Presence, MessageError> read_presence(const json::Value& message) {
  auto read = [&]() -> Read<Presence> {
    const json::Object* object = message.if_object();
    if (!object) return std::unexpected(fail_here());
    Presence out;
    auto detected = required_bool(*object, "extensionDetected");
    if (!detected) return std::unexpected(detected.error());
    out.extension_detected = *detected;
    auto sessions = required_integer(*object, "activeSessions", 0, kMaxSafeInteger);
    if (!sessions) return std::unexpected(sessions.error());
    out.active_sessions = *sessions;
    auto lost = required_bool(*object, "connectionLost");
    if (!lost) return std::unexpected(lost.error());
    out.connection_lost = *lost;
    if (const json::Value* session_value = object->find("session")) {
      const json::Object* session = session_value->if_object();
      if (!session) return std::unexpected(fail_at("session"));
      auto read_one = inside(read_session(*session), "session");
      if (!read_one) return std::unexpected(read_one.error());
      out.session = std::move(*read_one);
    }
    return out;
  };
  auto read_out = read();
  if (!read_out) return std::unexpected(to_error(kDesktopPresence, read_out.error()));
  return std::move(*read_out);
}

std::expected<HelloMembers, MessageError> read_worker_hello(const json::Value& message) {
  auto read = [&]() -> Read<HelloMembers> {
    const json::Object* object = message.if_object();
    if (!object) return std::unexpected(fail_here());
    if (auto type = required_equal(*object, "type", kWorkerHello); !type) return std::unexpected(type.error());
    auto protocol = required_integer(*object, "protocol", 1, 4294967295u);
    if (!protocol) return std::unexpected(protocol.error());
    auto runtime = required_string(*object, "runtime", valid_runtime);
    if (!runtime) return std::unexpected(runtime.error());
    auto version = required_string(*object, "version", valid_version);
    if (!version) return std::unexpected(version.error());
    return HelloMembers{static_cast<std::uint32_t>(*protocol), std::move(*runtime), std::move(*version)};
  };
  auto read_out = read();
  if (!read_out) return std::unexpected(to_error(kWorkerHello, read_out.error()));
  return std::move(*read_out);
}

std::expected<ProbeResult, MessageError> read_probe_result(const json::Value& message) {
  auto read = [&]() -> Read<ProbeResult> {
    const json::Object* object = message.if_object();
    if (!object) return std::unexpected(fail_here());
    if (auto type = required_equal(*object, "type", kProbeResult); !type) return std::unexpected(type.error());
    const json::Value* checks_value = object->find("checks");
    const json::Array* checks = checks_value ? checks_value->if_array() : nullptr;
    if (!checks || checks->empty() || checks->size() > 64) return std::unexpected(fail_at("checks"));
    ProbeResult out;
    for (std::size_t i = 0; i < checks->size(); ++i) {
      auto check = inside(inside(read_check((*checks)[i]), std::to_string(i)), "checks");
      if (!check) return std::unexpected(check.error());
      out.checks.push_back(std::move(*check));
    }
    return out;
  };
  auto read_out = read();
  if (!read_out) return std::unexpected(to_error(kProbeResult, read_out.error()));
  return std::move(*read_out);
}

}  // namespace desktop_core::ipc::messages
