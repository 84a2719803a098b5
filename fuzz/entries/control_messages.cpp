// A control message payload as the link reads it (the cost estimate, then the message check), then every
// reader of the worker's messages over the checked value. A refusal names its message and a member path that
// leads through the message; an accepted message holds only what its reader promises.

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/ipc/handshake.hpp"
#include "core/ipc/messages.hpp"
#include "core/ipc/reader.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace json = desktop_core::json;
namespace messages = desktop_core::ipc::messages;
namespace handshake = desktop_core::worker::handshake;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", 0xC3 counts and 0xA9
// does not, which gives 1.
std::size_t count_chars(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Every segment of the path but the last names a container member (or element) of the message; the last may
// name a member that is absent.
Broken check_path(std::string_view kind, const messages::FieldPath& error, const json::Value& message) {
  if (error.kind != kind) return fmt::format("a {} refusal names the message {}", kind, error.kind);
  if (error.display().find(kind) == std::string::npos) return "the refusal text does not name the message";
  if (error.path.empty()) return std::nullopt;
  // Walks down from the message one segment at a time. For "checks.2.id" it finds the member
  // "checks", takes element 2 of that array and stops at "id" without looking it up.
  const json::Value* at = &message;
  std::string_view rest = error.path;
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view segment = rest.substr(0, dot);
    // Tested before the return for the last segment, so a trailing dot as in "a." is caught as
    // well as "a..b".
    if (segment.empty()) return fmt::format("empty segment in the path {}", error.path);
    if (dot == std::string_view::npos) return std::nullopt;
    const json::Value* next = nullptr;
    if (const auto* object = at->if_object()) {
      next = object->find(segment);
    } else if (const auto* array = at->if_array()) {
      std::size_t index = 0;
      const auto [ptr, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
      // The index must use up the whole segment and lie within the array: "1x" stops from_chars
      // early and leaves next null. A scalar reached before the last segment leaves it null too.
      if (ec == std::errc() && ptr == segment.data() + segment.size() && index < array->size()) next = &(*array)[index];
    }
    if (next == nullptr) return fmt::format("the path {} leads outside the message", error.path);
    at = next;
    rest.remove_prefix(dot + 1);
  }
}

bool language(std::string_view code) { return messages::is_language(code); }

// A number read holds the value of its member.
bool read_as_written(std::uint64_t read, const json::Value& object, std::string_view key) {
  // An absent member counts as a mismatch. Doubles hold integers exactly up to 2^53; above that
  // neighbours merge (2^53 + 1 becomes 2^53), so the equality is exact only within the range that
  // check_presence tests separately.
  const json::Value* member = object.find(key);
  return member != nullptr && member->to_f64() == static_cast<double>(read);
}

Broken check_presence(const messages::Presence& p, const json::Value& message) {
  if (p.active_sessions > messages::kMaxSafeInteger) return "activeSessions beyond 2^53 - 1";
  if (!read_as_written(p.active_sessions, message, "activeSessions")) return "activeSessions read as another number";
  if (p.session) {
    const std::uint64_t started = std::visit([](const auto& s) { return s.started_at; }, *p.session);
    // The dereference relies on the message having a "session" member whenever the reader returned
    // a session.
    if (!read_as_written(started, *message.find("session"), "startedAt")) return "startedAt read as another number";
  }
  if (!p.session) return std::nullopt;
  if (const auto* pair = std::get_if<messages::PairSession>(&*p.session)) {
    if (pair->kind != "demo" && pair->kind != "meeting") return "pair session of another kind";
    if (!language(pair->user_lang) || !language(pair->peer_lang)) return "pair session language not known";
    if (pair->started_at > messages::kMaxSafeInteger) return "startedAt beyond 2^53 - 1";
    if (pair->voices) {
      for (const auto* voice : {&pair->voices->incoming, &pair->voices->outgoing}) {
        if (voice->voice != "standard" && voice->voice != "studio") return "a voice other than standard or studio";
        // The limit is in characters, not bytes: 64 times "é" is 128 bytes and still passes.
        if (count_chars(voice->reason) > 64) return "a voice reason over 64 characters";
      }
    }
    return std::nullopt;
  }
  // Reached only when the session is not a pair; std::get would throw if it held anything but a
  // multi session.
  const auto& multi = std::get<messages::MultiSession>(*p.session);
  if (!language(multi.user_lang)) return "multi session language not known";
  // The empty list has to be refused here, because all_of below is true for a list without
  // elements.
  if (multi.candidate_langs.empty() || multi.candidate_langs.size() > 4) return "not 1 to 4 candidate languages";
  if (!std::all_of(multi.candidate_langs.begin(), multi.candidate_langs.end(), language)) {
    return "a candidate language not known";
  }
  if (multi.started_at > messages::kMaxSafeInteger) return "startedAt beyond 2^53 - 1";
  return std::nullopt;
}

Broken check_probe(const messages::ProbeResult& r, const json::Value&) {
  if (r.checks.empty() || r.checks.size() > 64) return "not 1 to 64 checks";
  for (const auto& check : r.checks) {
    const std::string& id = check.id;
    const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The empty test comes first so that id[0] is there to read. A hyphen may follow but not lead:
    // "a-1" passes, "-a" does not. Only ASCII gets through, so size() in bytes is also the number
    // of characters.
    if (id.empty() || id.size() > 64 || !lower_or_digit(id[0]) ||
        !std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; })) {
      return fmt::format("check id {:?} breaks the id rule", id);
    }
    if (check.detail && count_chars(*check.detail) > 1024) return "a check detail over 1024 characters";
  }
  return std::nullopt;
}

// A reader that checks "type" accepts only its own; the presence reader leaves that to the dispatch. A refusal
// names the reader's message.
template <class Read, class Check>
Broken run_reader(std::string_view kind, bool checks_type, const json::Value& message, Read read, Check check) {
  auto answer = read(message);
  // A refusal is an ordinary outcome, since one message is handed to readers of several types;
  // only a refusal with a wrong name or path is reported.
  if (!answer) return check_path(kind, answer.error(), message);
  if (checks_type && messages::message_type(message) != kind) {
    return fmt::format("{} accepted a message of another type", kind);
  }
  return check(*answer, message);
}

}  // namespace

// The checked value goes to all four readers whatever its type, so a message that suits one of
// them also exercises the refusals of the others. The first broken rule ends the run.
Broken control_messages(std::string_view input) {
  namespace reader = desktop_core::ipc::reader;
  // The size is widened to 64 bits before the sum. Ten bytes of input need an estimate of at least
  // 42, and empty input still needs 32.
  if (reader::estimate(input) < 32 + std::uint64_t{input.size()}) {
    return "the estimate is below 32 bytes plus the text";
  }
  auto parsed = reader::parse_control(input);
  // A payload the link refuses ends the run here, as there is no value to hand to the readers.
  if (!parsed) return std::nullopt;
  const json::Value& message = parsed->value;
  if (parsed->measure < 32) return "a measure below 32";

  // The type as the dispatch logs it: a prefix of 16 characters, cut only between characters.
  if (auto type = messages::message_type(message)) {
    const std::string_view cut = messages::cut_chars(*type, 16);
    const bool whole = cut.size() == type->size();
    // A shortened type must have exactly 16 characters, and the byte after the cut must start a
    // new one. Fifteen letters and "é" are 17 bytes but 16 characters, so they stay whole. The
    // byte at cut.size() is read only when the cut is a proper prefix, which keeps the index in
    // range.
    if (!type->starts_with(cut) || count_chars(cut) > 16 ||
        (!whole && (count_chars(cut) != 16 || (static_cast<unsigned char>((*type)[cut.size()]) & 0xC0) == 0x80))) {
      return "cut_chars cut a character or kept too many";
    }
  }

  // Nothing further is asked of an accepted progress message; run_reader still checks its type,
  // and the path of a refusal.
  const auto any_progress = [](const messages::SetupProgress&, const json::Value&) -> Broken { return std::nullopt; };
  if (auto broken = run_reader(messages::kSetupProgress, true, message, messages::read_setup_progress, any_progress)) {
    return broken;
  }
  if (auto broken = run_reader(messages::kDesktopPresence, false, message, messages::read_presence, check_presence)) {
    return broken;
  }
  if (auto broken = run_reader(messages::kProbeResult, true, message, messages::read_probe_result, check_probe)) {
    return broken;
  }
  const auto check_hello = [](const messages::HelloMembers& h, const json::Value& m) -> Broken {
    if (!read_as_written(h.protocol, m, "protocol")) return "protocol read as another number";
    if (h.runtime.find('/') == std::string::npos) return "a runtime without a slash";
    return std::nullopt;
  };
  if (auto broken = run_reader(messages::kWorkerHello, true, message, messages::read_worker_hello, check_hello)) {
    return broken;
  }
  // Read again because run_reader keeps its answer to itself. The handshake must accept exactly
  // the hellos that read and carry kCoreProtocol; the && keeps hello->protocol from being touched
  // when the read failed.
  auto hello = messages::read_worker_hello(message);
  auto checked = handshake::check_worker_hello(message);
  if (checked.has_value() != (hello.has_value() && hello->protocol == handshake::kCoreProtocol)) {
    return "the hello check disagrees with the hello reader";
  }
  // A hello that reads but is refused can differ only in its protocol, so other_protocol is the
  // one error allowed. For a hello that does not read, no particular error is required.
  if (!checked && hello && checked.error() != handshake::HandshakeError::other_protocol) {
    return "a readable hello of another protocol refused as no hello";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
