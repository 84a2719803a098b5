#pragma once

// The reader of the voice service's ticket answer: a plain JSON object without any escapes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::json {

struct VoiceTicketAnswer {
  std::string ticket;                    // non-empty, at most 2048 characters
  std::uint64_t ticket_expires_at = 0;   // 1 to 2^53 - 1, as the service sent it
  std::uint64_t session_expires_at = 0;  // 1 to 2^53 - 1, as the service sent it
};

// The answer in an HTTP body, or none when the body is refused as a whole: a leading byte order mark and white
// space are skipped; the body must be one object with nothing but white space after it and no backslash anywhere;
// "ticket" a non-empty text of at most 2048 Unicode scalar values; "ticketExpiresAt" and "sessionExpiresAt"
// integers (a zero fraction accepted) from 1 to 2^53 - 1. Other members are ignored.
std::optional<VoiceTicketAnswer> parse_plain_object(std::string_view body);

}  // namespace desktop_core::json
