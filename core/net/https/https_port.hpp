#pragma once

// The program's HTTP port: HTTP/1.1 over TLS from the shared TLS context, one fresh connection per request.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/net/tls/tls.hpp"

namespace desktop_core::net::https {

// Each request resolves its host and tries the addresses in turn, verifies the peer through `tls` (the chain and
// the host name, SNI for a name), writes the request with exactly one "User-Agent: node", and reads past any
// informational head to the final one (at most 256 KiB). A fired token or a passed deadline closes the
// connection at once, whatever step it is in; so does dropping the answer. Never a proxy, never a redirect
// followed, no time limit but the deadline.
// `hosts` gives host names their addresses, in the order they are tried, in place of the system's resolver (a
// test's name with several loopback addresses); every other name is resolved by the system.
using FixedHosts = std::map<std::string, std::vector<std::string>, std::less<>>;
std::shared_ptr<http::HttpPort> make_port(std::shared_ptr<const tls::TlsContext> tls, FixedHosts hosts = {});

// The addresses the endpoints fix: the update host's, when they give it one (tests do; the program never).
FixedHosts fixed_hosts(const CloudEndpoints& endpoints);

// The longest answer head (status line and headers, and each informational head) read.
inline constexpr std::uint32_t kHeadLimit = 256 * 1024;

}  // namespace desktop_core::net::https
