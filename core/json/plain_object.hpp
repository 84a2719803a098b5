#pragma once

// Plain answers of the cloud services: one JSON object without any escape, read whole or refused whole. The token,
// grant and voice ticket answers are read this way.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::json {

// The object of a plain answer, or none when the body is refused: a leading UTF-8 byte order mark is dropped,
// then spaces, tabs, line feeds and carriage returns are skipped; the first other character must be "{"; no
// backslash may stand anywhere in the body; the body must be one object with nothing but that white space after
// it, and no member name may occur twice in any object.
std::optional<Value> read_plain_object(std::string_view body);

// A member read as a finite number, whether written as an integer or a float; none when absent or of another type.
std::optional<double> finite_number(const Value* value);

struct VoiceTicketAnswer {
  util::secret::SecretBytes ticket;      // non-empty, at most 2048 characters, in a buffer of exactly its length
  std::uint64_t ticket_expires_at = 0;   // 1 to 2^53 - 1, as the service sent it
  std::uint64_t session_expires_at = 0;  // 1 to 2^53 - 1, as the service sent it
};

// The answer in an HTTP body, or none when the body is refused as a whole: it must be a plain answer
// (read_plain_object); "ticket" a non-empty text of at most 2048 Unicode scalar values; "ticketExpiresAt" and
// "sessionExpiresAt" integers (a zero fraction accepted) from 1 to 2^53 - 1. Other members are ignored. The one
// reader of the voice ticket answer: the parsed copy of the ticket is wiped once it is taken.
std::optional<VoiceTicketAnswer> parse_plain_object(std::string_view body);

}  // namespace desktop_core::json
