/*
 * Checks and splits the text of a page's call, then decodes its payload. parse_page_message cuts
 * the text into id, kind, body and name, and decode_payload takes that kind and body in a second
 * step. A refusal carries the call id whenever page_message_id can read one, so that the caller
 * has something to answer. No state is kept, and malformed input is reported through the return
 * value.
 */
#include "shell/platform/page_message.hpp"

#include <charconv>

#include "core/json/reader.hpp"

namespace velquarin_desktop_lib::platform {

namespace json = desktop_core::json;

std::string_view display(PageMessageFault fault) {
  static_assert(kPageMessageLimit == 1'048'576, "the too_large text names the limit");
  switch (fault) {
    case PageMessageFault::malformed: return "the page message could not be read";
    case PageMessageFault::too_large: return "the page message is over 1048576 bytes";
    case PageMessageFault::nul: return "the page message holds a NUL character";
    case PageMessageFault::not_text: return "the page message is not well-formed text";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn about a new one left out.
  return "the page message could not be read";
}

std::string_view as_str(PageMessageFault fault) {
  switch (fault) {
    case PageMessageFault::malformed: return "malformed";
    case PageMessageFault::too_large: return "too_large";
    case PageMessageFault::nul: return "nul";
    case PageMessageFault::not_text: return "not_text";
  }
  return "malformed";
}

std::optional<std::uint64_t> page_message_id(std::string_view head) {
  const std::size_t cut = head.find('\n');
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  const std::string_view digits = head.substr(0, cut);
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole run must be digits that fit: "12x" stops early and 18446744073709551616 is out of
  // range, and both give none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

std::expected<PageMessage, PageMessageRefusal> parse_page_message(std::string_view text) {
  const auto refuse = [](std::optional<std::uint64_t> id, PageMessageFault fault) {
    return std::unexpected(PageMessageRefusal{id, fault});
  };
  if (text.size() > kPageMessageLimit) {
    // Only the head is searched for the id, so the cost of refusing does not grow with the
    // message.
    return refuse(page_message_id(text.substr(0, kPageMessageHead)), PageMessageFault::too_large);
  }
  const auto id = page_message_id(text);
  if (!id) return refuse(std::nullopt, PageMessageFault::malformed);
  const std::string_view rest = text.substr(text.find('\n') + 1);
  if (rest.find('\0') != std::string_view::npos) return refuse(id, PageMessageFault::nul);
  if (!json::is_valid_utf8(rest)) return refuse(id, PageMessageFault::not_text);
  const std::size_t kind_end = rest.find('\n');
  // kind_end is 1 only when one character precedes the break, so rest[0] exists by the time it is
  // read.
  if (kind_end != 1 || (rest[0] != 'n' && rest[0] != 'j' && rest[0] != 'r')) {
    return refuse(id, PageMessageFault::malformed);
  }
  const std::size_t body_end = rest.find('\n', kind_end + 1);
  if (body_end == std::string_view::npos) return refuse(id, PageMessageFault::malformed);
  // For "7\nj\n{}\nopen" rest is "j\n{}\nopen", kind_end is 1 and body_end is 4, which gives id 7,
  // kind 'j', body "{}" and name "open".
  return PageMessage{*id, rest[0], rest.substr(kind_end + 1, body_end - kind_end - 1), rest.substr(body_end + 1)};
}

std::optional<Payload> decode_payload(char kind, std::string_view body) {
  Payload p;
  switch (kind) {
    case 'n':
      if (!body.empty()) return std::nullopt;
      return p;
    case 'j': {
      auto value = json::parse(body, json::Options{.order = json::MemberOrder::as_read,
                                                   .cost_limit = kPagePayloadCostLimit});
      if (!value) return std::nullopt;
      p.kind = Payload::Kind::json;
      p.json = std::move(*value);
      return p;
    }
    case 'r': {
      if (body.size() % 2 != 0) return std::nullopt;
      // Answers -1 for anything but a lower-case hex digit. With it "0aff" decodes to the bytes 10
      // and 255.
      auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
      };
      p.kind = Payload::Kind::raw;
      p.bytes.reserve(body.size() / 2);
      for (std::size_t i = 0; i < body.size(); i += 2) {
        const int hi = nibble(body[i]);
        const int lo = nibble(body[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        p.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      return p;
    }
    default: return std::nullopt;
  }
}

}  // namespace velquarin_desktop_lib::platform
