#pragma once

// What the cloud bridges, the relay, the updater and their HTTP port connect to and trust: the API host, the speech
// host, the secret each of them is sent, the update host, and the TLS trust. Built once by the shell wiring from
// the build settings (no run-time override) and handed to constructors; tests hand in loopback hosts, their ports
// and a test authority.
//
// The program's ports are 443, which counts as no port: a URL that must name "no port" must name the endpoints'
// port, and a host text carries the port only when it is not 443. The update host is the exception: its URLs
// (the manifest's and the installers') never name a port, so tests move its connections instead.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/http/request_url.hpp"
#include "core/net/tls/trust.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::net {

struct CloudEndpoints {
  std::string api_host;
  std::uint16_t api_port = http::kDefaultPort;
  std::string speech_host;  // its https requests and its relay WebSocket
  std::uint16_t speech_port = http::kDefaultPort;
  // The x-app-secret of the API host's requests and of the speech host's (its https requests and the relay
  // alike): every subsystem sends each host its own secret, never the other's. Each prints as redacted.
  util::secret::SecretBytes api_secret;
  util::secret::SecretBytes speech_secret;
  // The update host: the manifest and the installers, sent no secret. Its connections go to update_port and, when
  // update_address is set (tests: "127.0.0.1" for "localhost"), to that address in place of what the name resolves
  // to; TLS still checks the host name and the request still names it.
  std::string update_host;
  std::uint16_t update_port = http::kDefaultPort;
  std::optional<std::string> update_address;
  net::tls::Trust trust;

  std::string api_host_text() const { return http::host_text(api_host, api_port); }
  std::string speech_host_text() const { return http::host_text(speech_host, speech_port); }

  // The request address of `target` (a path and query beginning with "/") on either host.
  http::RequestUrl api_url(std::string_view target) const { return {api_host, api_port, std::string(target)}; }
  http::RequestUrl speech_url(std::string_view target) const {
    return {speech_host, speech_port, std::string(target)};
  }

  // Where a request for `target` (a path and query beginning with "/") on the update host goes.
  http::RequestUrl update_url(std::string_view target) const {
    return {update_host, update_port, std::string(target)};
  }

  // Whether the speech service is configured: it has a host and a secret to send it.
  bool speech_configured() const { return !speech_host.empty() && !speech_secret.empty(); }

  // Whether a URL's host and port (none: the https default) name the host exactly, byte for byte.
  bool is_api_host(std::string_view host, std::optional<std::uint16_t> port) const {
    return !api_host.empty() && host == api_host && port.value_or(http::kDefaultPort) == api_port;
  }
  bool is_speech_host(std::string_view host, std::optional<std::uint16_t> port) const {
    return !speech_host.empty() && host == speech_host && port.value_or(http::kDefaultPort) == speech_port;
  }
  // Whether a URL's host and port name the update host: the host byte for byte, and no port, wherever update_port
  // sends the connections.
  bool is_update_host(std::string_view host, std::optional<std::uint16_t> port) const {
    return !update_host.empty() && host == update_host && !port;
  }
};

}  // namespace desktop_core::net
