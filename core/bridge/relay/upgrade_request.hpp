#pragma once

// The upgrade request of one relay, the WebSocket request the dial sends to the speech host, and the pure steps
// that build it from the extension's request: the listen query, the relay URL and the request headers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/wire/readers.hpp"
#include "core/net/http/headers.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::relay {

inline constexpr std::string_view kRelayPath = "/v1/listen";

struct RelayUpgradeRequest {
  std::string url;           // exactly as built, not a re-serialisation
  net::http::HeaderMap headers;   // the identity headers, then x-session-nonce, x-direction, x-stt-mode
};

struct QueryTooLong {};

// The extension's listen parameters as the relay's query: none or empty give the empty query; one leading "?"
// is dropped and the rest parsed and serialised again as a form. More than 2048 UTF-16 code units before or
// after that is too long.
std::expected<std::string, QueryTooLong> relay_listen_query(const std::optional<std::string>& listen_params);

enum class RelayUrlFault : std::uint8_t { host_not_allowed, invalid };

// "wss://" + the speech host text + "/v1/listen", with "?" + query when the query is not empty, checked by
// parsing: the scheme wss, no user info, the host (with its port when it is not 443) exactly `speech_host`;
// else host_not_allowed. The path exactly "/v1/listen", no fragment and the query unchanged; else invalid.
std::expected<std::string, RelayUrlFault> build_relay_url(std::string_view speech_host, std::string_view query);

// The relay's headers: the identity headers with the speech secret and the device id, then "x-session-nonce",
// "x-direction" ("in" or "out") and "x-stt-mode" ("single" or "multi"). None when the nonce is not of the
// session nonce form or a value is no header value.
std::optional<net::http::HeaderMap> relay_request_headers(const util::secret::SecretBytes& speech_secret,
                                                     std::string_view device_id, std::string_view session_nonce,
                                                     ipc::wire::Direction direction, ipc::wire::SttMode stt_mode);

}  // namespace desktop_core::bridge::relay
