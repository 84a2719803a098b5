#pragma once

// The address of one cloud request: always https, so only the host, the port and the request target are kept.
// Built by the endpoints' URL builders (and from a parsed URL where a request comes from outside), never parsed
// here.

#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_core::bridge::http {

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

}  // namespace desktop_core::bridge::http
