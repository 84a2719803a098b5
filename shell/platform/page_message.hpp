#pragma once

// The text the page's IPC bootstrap posts for one call and the payload it carries, as every shell reads them:
// pure functions of the bytes, with no shell behind them (the fuzz target runs them on any input).
//
// A message is "<call id>\n<payload kind>\n<payload>\n<name>", the kind "n" (none, empty payload), "j" (a JSON
// text, which has no line break) or "r" (the bytes in lower-case hex).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace velquarin_desktop_lib::platform {

// The most bytes a page message may hold. A longer one is refused before it is copied out of the engine or read,
// so no page can make the shell build a large value.
inline constexpr std::size_t kPageMessageLimit = 1'048'576;
// The JSON reader's cost limit for a payload (core/json's Options::cost_limit): a text within the message limit
// that would expand into a larger tree is refused before the tree is built.
inline constexpr std::uint64_t kPagePayloadCostLimit = 4 * kPageMessageLimit;
// What a shell copies of a message it refuses unread: enough for the longest call id and its line break.
inline constexpr std::size_t kPageMessageHead = 24;

// What a page sent with a command: a JSON value, the bytes of an ArrayBuffer or typed array, or nothing.
struct Payload {
  enum class Kind : std::uint8_t { none, json, raw };
  Kind kind = Kind::none;
  desktop_core::json::Value json;   // Kind::json
  std::vector<std::uint8_t> bytes;  // Kind::raw
};

// Why a page message is refused.
enum class PageMessageFault : std::uint8_t {
  malformed,  // not in the form above
  too_large,  // over kPageMessageLimit
  nul,        // a NUL after the call id: the name or payload would be cut at it by any C text
  not_text,   // not UTF-8; also a string with a lone surrogate, which the engine's UTF-8 conversion would cut
};
// The text the page's call is rejected with ("the page message is over 1048576 bytes").
std::string_view display(PageMessageFault fault);
// The enumerator's name, for log fields.
std::string_view as_str(PageMessageFault fault);

struct PageMessageRefusal {
  std::optional<std::uint64_t> id;  // the call to answer; none when not even the call id can be read
  PageMessageFault fault;
};

// One call as read. body and name are borrowed from the message text.
struct PageMessage {
  std::uint64_t id;
  char kind;
  std::string_view body;
  std::string_view name;
};

// Reads a whole message, NULs included. The name is everything after the third line break (line breaks and
// all: such a name simply matches no command).
std::expected<PageMessage, PageMessageRefusal> parse_page_message(std::string_view text);
// The call id from the first bytes of a message: the decimal digits before its first line break; none when they
// are not there or do not fit 64 bits.
std::optional<std::uint64_t> page_message_id(std::string_view head);
// The payload of a message; none when its JSON or its hex cannot be read, or its JSON would cost more than
// kPagePayloadCostLimit.
std::optional<Payload> decode_payload(char kind, std::string_view body);

}  // namespace velquarin_desktop_lib::platform
