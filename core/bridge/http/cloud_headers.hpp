#pragma once

// What every request to the API host carries, and the answer's Date header. Pure functions.

#include <optional>
#include <string_view>

#include "core/net/endpoints.hpp"
#include "core/net/http/headers.hpp"

namespace desktop_core::bridge::http {

// True when `value` can stand as a header value: no byte below 32 but the tab, and no 127. Bytes of 128 and
// above pass.
bool is_header_value(std::string_view value);

// Adds the identity headers to `headers`: "x-app-secret" (the given host's secret, copied into a fresh buffer),
// then "x-device-id". False, with the map unchanged, when either value is not a header value. Each host gets its
// own secret: the API host the endpoints' API secret, the speech host (its requests and the relay) the speech one.
bool identity_header_map(const util::secret::SecretBytes& app_secret, std::string_view device_id,
                         net::http::HeaderMap& headers);

// The header set of one API host request, in this order: "x-app-secret" (the endpoints' API secret, copied into
// a fresh buffer), "x-device-id", content-type "application/json", and "x-entitlement" when `grant` is given and
// not empty. None when the device id or the grant is not a header value: the caller then sends nothing. Every
// value is a wiping buffer that prints as redacted, so neither the secret, the device id nor the grant reaches a
// log line or a debug print.
std::optional<net::http::HeaderMap> cloud_headers(const net::CloudEndpoints& endpoints, std::string_view device_id,
                                       std::optional<std::string_view> grant);

// The instant of the answer's one Date header in milliseconds since the Unix epoch, when it has exactly the
// fixed 29-byte form "Sun, 06 Nov 1994 08:49:37 GMT"; none when it is missing, repeated or of any other form
// (full weekday names, two-digit years, the asctime form, hour 24).
std::optional<double> read_date_header(const net::http::HeaderMap& headers);

}  // namespace desktop_core::bridge::http
