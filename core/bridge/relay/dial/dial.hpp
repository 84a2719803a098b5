#pragma once

// The relay's dial: the system resolver on the blocking pool, the staggered TCP connect, TLS from the program's
// one TLS context (the peer's chain and name always checked), and the WebSocket upgrade with its answer read
// under the budget; and the dialer the wiring builds once over them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/dial/attempts.hpp"
#include "core/bridge/relay/ws/upgrade.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::relay::dial {

// The host's addresses in the resolver's order; none when it could not be resolved.
using Resolver = std::function<asio::awaitable<std::optional<std::vector<Address>>>(std::string host,
                                                                                     std::uint16_t port)>;

// The system's resolver (getaddrinfo), run on `pool`, which outlives it (the runtime's pool).
Resolver system_resolver(rt::BlockingPool& pool);
// The same over a pool the resolver keeps alive.
Resolver system_resolver(std::shared_ptr<rt::BlockingPool> pool);

struct DialParts {
  std::shared_ptr<const net::tls::TlsContext> tls;
  std::shared_ptr<rt::Clock> clock;
  Resolver resolve;
};

// Resolve, connect, TLS and the upgrade of `head`; the halves, or the dial's failure kind.
asio::awaitable<ws::DialResult> dial(ws::UpgradeHead head, std::uint64_t answer_budget, DialParts parts);

// The dialer over the endpoints' speech host, with the budget of 16384 bytes.
std::shared_ptr<const ws::RelayDialer> make_relay_dialer(std::shared_ptr<const net::CloudEndpoints> endpoints,
                                                         DialParts parts,
                                                         std::shared_ptr<const util::ids::RandomSource> random);

}  // namespace desktop_core::bridge::relay::dial
