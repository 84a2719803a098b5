#pragma once

// The readers of the "/tts-token" answer: its body and whether the service refused the grant that was sent.
// Pure functions.

#include <optional>
#include <string_view>

#include "core/net/http/headers.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::tts {

// The JSON answer of "/tts-token".
struct TokenBody {
  util::secret::SecretBytes access_token;  // never empty
  double expires_at = 0;                   // milliseconds since the Unix epoch on the service's clock; finite
};

// The token answer, or none when the body is refused as a whole: it must be a plain answer (a byte order mark and
// white space before "{" are allowed; a backslash anywhere, a member given twice and anything after the object
// are not), with accessToken a non-empty string and expiresAt a number (an integer or a fraction). Other members
// are ignored. The token is copied into a wiping buffer, and the parsed copy of it is wiped.
std::optional<TokenBody> read_token_body(std::string_view body);

// True when the answer says that the grant sent with it is not accepted: exactly one "x-entitlement-status" header,
// whose value is exactly "invalid" or "expired".
bool grant_refused(const net::http::HeaderMap& headers);

}  // namespace desktop_core::bridge::tts
