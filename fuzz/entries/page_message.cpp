// One message from a page as the shell reads it, then its payload. A message read is the input itself in its
// form, within the limit, UTF-8 and free of NULs; a refusal names the call id exactly when the message starts with
// one and says what is wrong with the bytes; a payload read stays within its cost limit and writes back as read.
// The bytes of a refused message are given to the payload reader as they are.

#include <charconv>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/entries.hpp"
#include "shell/platform/page_message.hpp"

namespace vq_fuzz {
namespace {

namespace json = desktop_core::json;
namespace platform = velquarin_desktop_lib::platform;

Broken check_payload(char kind, std::string_view body) {
  const auto payload = platform::decode_payload(kind, body);
  if (!payload) return std::nullopt;
  switch (payload->kind) {
    case platform::Payload::Kind::none:
      if (kind != 'n' || !body.empty()) return "no payload read from a body";
      return std::nullopt;
    case platform::Payload::Kind::raw: {
      if (kind != 'r') return "raw bytes read from a body that is not hex";
      std::string hex;
      for (std::uint8_t byte : payload->bytes) hex += fmt::format("{:02x}", byte);
      if (hex != body) return "raw bytes that do not write back as their hex";
      return std::nullopt;
    }
    case platform::Payload::Kind::json: {
      if (kind != 'j') return "a JSON value read from a body of another kind";
      std::uint64_t cost = 0;
      auto again = json::parse(body, json::Options{.order = json::MemberOrder::as_read, .cost_counted = &cost});
      if (!again || !(*again == payload->json)) return "a payload that reads differently without the cost limit";
      if (cost > platform::kPagePayloadCostLimit) return fmt::format("a payload of cost {} over the limit", cost);
      const auto written = json::to_compact(payload->json);
      if (!written) return "a payload that cannot be written";
      auto back = json::parse(*written, json::Options{.order = json::MemberOrder::as_read});
      if (!back || !(*back == payload->json)) return "a payload that reads back different";
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

Broken page_message(std::string_view input) {
  const auto message = platform::parse_page_message(input);
  const std::size_t first_break = input.find('\n');
  if (!message) {
    const platform::PageMessageRefusal& refusal = message.error();
    const bool over = input.size() > platform::kPageMessageLimit;
    if (over != (refusal.fault == platform::PageMessageFault::too_large)) {
      return "too_large answered for a message within the limit, or another fault for one over it";
    }
    const std::string_view head = over ? input.substr(0, platform::kPageMessageHead) : input;
    if (refusal.id != platform::page_message_id(head)) return "a refusal that misreads the call id";
    const std::string_view rest = first_break == std::string_view::npos ? "" : input.substr(first_break + 1);
    if (refusal.fault == platform::PageMessageFault::nul && rest.find('\0') == std::string_view::npos) {
      return "nul answered for a message without a NUL after its id";
    }
    if (refusal.fault == platform::PageMessageFault::not_text && json::is_valid_utf8(rest)) {
      return "not_text answered for a UTF-8 message";
    }
    // The refused bytes still make payloads of either kind for the payload reader.
    for (char kind : {'j', 'r'}) {
      if (auto broken = check_payload(kind, rest)) return broken;
    }
    return std::nullopt;
  }
  if (input.size() > platform::kPageMessageLimit) return "a message over the limit read";
  if (input.find('\0') != std::string_view::npos) return "a message with a NUL read";
  if (!json::is_valid_utf8(input)) return "a message that is not UTF-8 read";
  const std::string_view id_text = input.substr(0, first_break);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
  if (ec != std::errc() || end != id_text.data() + id_text.size() || id != message->id) {
    return "a call id that is not the message's first line";
  }
  if (message->body.find('\n') != std::string_view::npos) return "a payload with a line break";
  const std::string whole = fmt::format("{}\n{}\n{}\n{}", id_text, message->kind, message->body, message->name);
  if (whole != input) return "a message read as other than its text";
  return check_payload(message->kind, message->body);
}

}  // namespace vq_fuzz
