/*
 * Reads a JSON answer strictly and takes typed values from it. read_plain_object screens the raw
 * text before the parser builds a tree; parse_plain_object then takes the ticket and both expiry
 * times from that tree. A refusal at any step is an empty optional that carries no reason.
 */
#include "core/json/plain_object.hpp"

#include <cmath>

#include "core/json/reader.hpp"

namespace desktop_core::json {

std::optional<double> finite_number(const Value* value) {
  if (value == nullptr) return std::nullopt;
  double number = 0;
  // The cast can round integers above 2^53: 2^53 + 1 becomes 2^53.
  if (const std::uint64_t* u = value->if_u64()) {
    number = static_cast<double>(*u);
  } else if (const std::int64_t* i = value->if_i64()) {
    number = static_cast<double>(*i);
  } else if (const double* d = value->if_f64()) {
    number = *d;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t kMaxTicketChars = 2048;

std::optional<std::uint64_t> read_expiry(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (const std::uint64_t* n = value->if_u64()) {
    if (*n < 1 || *n > kMaxSafeInteger) return std::nullopt;
    return *n;
  }
  if (const double* d = value->if_f64()) {
    // The range is checked before the cast below, which would be undefined for a double outside 64
    // bits. 1e3 passes as 1000; 1.5 fails the trunc test.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || *d < 1.0 || *d > static_cast<double>(kMaxSafeInteger)) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(*d);
  }
  return std::nullopt;
}

// The text is UTF-8 (the reader checked it): every byte but a continuation byte starts a scalar value.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    // "€" is E2 82 AC: only E2 counts, so three bytes give 1.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace

std::optional<Value> read_plain_object(std::string_view body) {
  // The parser takes no byte order mark and would fail on its first byte.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const std::size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') return std::nullopt;
  if (body.find('\\') != std::string_view::npos) return std::nullopt;
  Options options;
  // Otherwise the reader would let the last value of a repeated name win.
  options.duplicates = Duplicates::refuse;
  auto parsed = parse(body, options);
  if (!parsed || parsed->if_object() == nullptr) return std::nullopt;
  return std::move(*parsed);
}

std::optional<VoiceTicketAnswer> parse_plain_object(std::string_view body) {
  std::optional<Value> parsed = read_plain_object(body);
  if (!parsed) return std::nullopt;
  Object* object = parsed->if_object();

  Value* ticket_value = object->find("ticket");
  std::string* ticket = ticket_value != nullptr ? ticket_value->if_string() : nullptr;
  if (ticket == nullptr) return std::nullopt;
  // The tree is a plain copy of the body: its ticket goes before the tree is freed, whatever the checks say.
  VoiceTicketAnswer answer{util::secret::SecretBytes(std::string_view(*ticket)), 0, 0};
  // Wiped up to the capacity, since the reader can leave copied bytes past the string's end. This
  // must follow the copy into answer.
  util::secret::wipe(ticket->data(), ticket->capacity());
  if (answer.ticket.empty() || scalar_count(answer.ticket.view()) > kMaxTicketChars) return std::nullopt;
  auto ticket_expires_at = read_expiry(object->find("ticketExpiresAt"));
  auto session_expires_at = read_expiry(object->find("sessionExpiresAt"));
  // An absent member reaches read_expiry as null, so missing and out-of-range times are both
  // refused here.
  if (!ticket_expires_at || !session_expires_at) return std::nullopt;
  answer.ticket_expires_at = *ticket_expires_at;
  answer.session_expires_at = *session_expires_at;
  return answer;
}

}  // namespace desktop_core::json
