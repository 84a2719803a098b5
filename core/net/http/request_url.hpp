#pragma once

// The address of one cloud request: always https, so only the host, the port and the request target are kept.
// Built by the endpoints' URL builders, or from a URL the program's URL reader parsed (core/net/url); never
// parsed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/url.hpp"

namespace desktop_core::net::http {

// The https port that a host text leaves out.
inline constexpr std::uint16_t kDefaultPort = 443;

// `host`, or `host:port` when the port is not 443; an IPv6 address goes in brackets.
inline std::string host_text(std::string_view host, std::uint16_t port) {
  std::string text;
  const bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) text += '[';
  text += host;
  if (bracketed) text += ']';
  if (port != kDefaultPort) {
    text += ':';
    text += std::to_string(port);
  }
  return text;
}

struct RequestUrl {
  std::string host;  // a domain name or an IP address (an IPv6 one without brackets)
  std::uint16_t port = kDefaultPort;
  std::string target;  // the path and the query, beginning with "/"

  // "https://" + the host text + the target.
  std::string text() const { return "https://" + host_text(host, port) + target; }

  friend bool operator==(const RequestUrl&, const RequestUrl&) = default;
};

// The request address of a parsed https URL: its host, its port (none: 443) and its path with its query; the
// fragment stays behind. None for another scheme, a URL without a host, or one that carries a user name or a
// password (a request has no place for them).
inline std::optional<RequestUrl> request_url(const net::url::Url& url) {
  if (url.scheme() != "https" || !url.host() || url.host()->empty() || url.has_opaque_path()) return std::nullopt;
  if (!url.username().empty() || !url.password().empty()) return std::nullopt;
  RequestUrl out{*url.host(), url.port().value_or(kDefaultPort), url.path()};
  if (out.target.empty()) out.target = "/";
  if (url.query()) out.target += "?" + *url.query();
  return out;
}

}  // namespace desktop_core::net::http
