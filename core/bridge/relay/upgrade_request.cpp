/*
 * Builds the parts of a relay's upgrade request as pure steps: the query from the extension's
 * parameters, the URL around it, and the headers. build_relay_url accepts a query only if parsing
 * the URL gives it back unchanged, so it should be handed the serialised form that
 * relay_listen_query returns. A failure is returned as a value, with no partial result.
 */
#include "core/bridge/relay/upgrade_request.hpp"

#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/relay/open_request.hpp"
#include "core/net/url.hpp"

namespace desktop_core::bridge::relay {

std::expected<std::string, QueryTooLong> relay_listen_query(const std::optional<std::string>& listen_params) {
  if (!listen_params || listen_params->empty()) return std::string();
  if (ipc::wire::count_utf16_units(*listen_params) > kMaxListenParamsUnits) return std::unexpected(QueryTooLong{});
  std::string_view text = *listen_params;
  if (text.starts_with('?')) text.remove_prefix(1);
  // Serialising can lengthen the text, hence the second check: "é" is one UTF-16 unit going in but
  // six bytes, "%C3%A9", coming out.
  std::string query = net::url::serialize_form(net::url::parse_form(text));
  // The escapes are ASCII: one byte, one code unit.
  if (query.size() > kMaxListenParamsUnits) return std::unexpected(QueryTooLong{});
  return query;
}

std::expected<std::string, RelayUrlFault> build_relay_url(std::string_view speech_host, std::string_view query) {
  std::string text = "wss://" + std::string(speech_host) + std::string(kRelayPath);
  if (!query.empty()) text += "?" + std::string(query);
  const auto parsed = net::url::parse(text);
  if (!parsed) return std::unexpected(RelayUrlFault::invalid);
  // A host text such as "a@b" would parse as user a at host b, so user info is refused before the
  // host is compared.
  if (!parsed->username().empty() || !parsed->password().empty() || !parsed->host()) {
    return std::unexpected(RelayUrlFault::host_not_allowed);
  }
  std::string host = *parsed->host();
  // The port is put back so that a host text such as "h:8443" is compared whole.
  if (parsed->port()) host += ":" + std::to_string(*parsed->port());
  if (parsed->scheme() != "wss" || host != speech_host) return std::unexpected(RelayUrlFault::host_not_allowed);
  if (parsed->path() != kRelayPath || parsed->fragment() || parsed->query().value_or(std::string()) != query) {
    return std::unexpected(RelayUrlFault::invalid);
  }
  return text;
}

std::optional<net::http::HeaderMap> relay_request_headers(const util::secret::SecretBytes& speech_secret,
                                                     std::string_view device_id, std::string_view session_nonce,
                                                     ipc::wire::Direction direction, ipc::wire::SttMode stt_mode) {
  if (!is_session_nonce(session_nonce)) return std::nullopt;
  const std::string_view direction_text = ipc::wire::as_str(direction);
  const std::string_view mode_text = ipc::wire::as_str(stt_mode);
  if (!http::is_header_value(direction_text) || !http::is_header_value(mode_text)) return std::nullopt;
  net::http::HeaderMap headers;
  // The identity headers are written straight into the map; when that fails the local map is
  // dropped, so the caller does not get half a set.
  if (!http::identity_header_map(speech_secret, device_id, headers)) return std::nullopt;
  headers.add("x-session-nonce", session_nonce);
  headers.add("x-direction", direction_text);
  headers.add("x-stt-mode", mode_text);
  return headers;
}

}  // namespace desktop_core::bridge::relay
