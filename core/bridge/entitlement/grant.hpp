#pragma once

// One access grant of the speech host, why a request for one failed, and the readers of its answers: the grant
// answer's body and the "x-entitlement-status" header of a cloud answer. Pure types and functions.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http/headers.hpp"
#include "core/rt/clock.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::entitlement {

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::entitlement";

// The delay after a failed request before the same key may be asked again.
inline constexpr std::uint64_t kRetryDelayMs = 60000;
// The most the grant answer's body may hold, and the most its token may hold.
inline constexpr std::size_t kAnswerCap = 16384;
inline constexpr std::size_t kTokenMax = 1024;

// a + b, held at 2^64 - 1: the wall-clock sums of grants.
inline std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One grant, shared read-only by reference once made; its token is wiped when the last reference goes.
struct Grant {
  util::secret::SecretBytes token;  // 1 to 1024 bytes
  rt::Instant expiry;               // monotonic: the answer's instant plus expiresIn
  std::uint64_t expires_at = 0;     // wall-clock milliseconds: the answer's reading plus expiresIn, saturating
};
using GrantRef = std::shared_ptr<const Grant>;

// Why one request produced no grant.
struct GrantFailure {
  enum class Kind : std::uint8_t { status, bad_response, timeout, network };
  Kind kind = Kind::network;
  std::uint16_t status = 0;  // the answer's status code, for kind status
  std::uint64_t retry_delay_ms = kRetryDelayMs;

  static GrantFailure of(Kind kind) { return {kind, 0, kRetryDelayMs}; }
  static GrantFailure of_status(std::uint16_t code) { return {Kind::status, code, kRetryDelayMs}; }

  // The status code in decimal for status, else "bad_response", "timeout" or "network".
  std::string display() const;
  friend bool operator==(const GrantFailure&, const GrantFailure&) = default;
};

// The speech host's grant answer, checked.
struct GrantBody {
  util::secret::SecretBytes token;
  std::uint64_t expires_in = 0;  // whole seconds, 600 to 3600
};

// The grant answer, or none when it is refused as a whole: a plain answer (a byte order mark and white space
// before "{" allowed; no backslash anywhere, no member twice, nothing after the object); "token" a text of at
// most 1024 bytes in four "."-separated segments, the first "vqe1", the second 1 to 32 characters, the others at
// least one, segments two to four of A-Z, a-z, 0-9, "-" and "_"; "expiresIn" a whole number from 600 to 3600
// (an integer or a float). Other members are ignored. The parsed copy of the token is wiped.
std::optional<GrantBody> parse_grant_answer(std::string_view body);

// What the cloud says of a grant it was shown.
enum class EntitlementStatus : std::uint8_t { invalid, expired };

// The single "x-entitlement-status" header's value when it is exactly "invalid" or "expired"; none when the
// header is absent, repeated, or holds anything else (other letter case and white space included).
std::optional<EntitlementStatus> read_status_header(const net::http::HeaderMap& headers);

}  // namespace desktop_core::bridge::entitlement
