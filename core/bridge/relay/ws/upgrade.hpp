#pragma once

// The relay dialer and the connection task of one relay: the second check of the open's upgrade request, the
// request head the dial writes, and the race of the dial against the session's cancellation and deadline.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/upgrade_request.hpp"
#include "core/bridge/relay/ws/answer_budget.hpp"
#include "core/bridge/relay/ws/dial_error.hpp"
#include "core/bridge/relay/ws/socket.hpp"
#include "core/bridge/relay/ws/upgrade_answer.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/headers.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::bridge::relay::ws {

// A checked upgrade: what the dial connects to and the head it writes.
struct UpgradeHead {
  std::string host;         // the speech host, also the TLS server name
  std::uint16_t port = 443;  // the endpoints' port
  std::string target;       // the path, with "?" and the query when there is one
  std::string key;          // Sec-WebSocket-Key: 16 random bytes in base64
  util::secret::SecretBytes bytes;  // the whole request head as it goes on the wire
};

using RelayHalves = std::pair<RelayWriter, RelayReader>;
using DialResult = std::expected<RelayHalves, DialError>;

// Built once at start, read-only afterwards, shared by every session.
struct RelayDialer {
  std::shared_ptr<const net::CloudEndpoints> endpoints;  // the speech host and port the request must name
  std::shared_ptr<rt::Clock> clock;
  std::shared_ptr<const util::ids::RandomSource> random;
  std::uint64_t answer_budget = kAnswerBudget;
  // Resolve, connect, TLS from the one TLS context, the upgrade (dial::dial in the program).
  std::function<asio::awaitable<DialResult>(UpgradeHead, std::uint64_t answer_budget)> dial;
};

// The checks of the request, in order: a URL that parses, without user name, password or fragment, on the
// endpoints' port, scheme "wss" and the speech host byte for byte, a request target that is one; no own header
// the upgrade writes itself ("te", "host", "expect", "upgrade", "trailer", "connection", "keep-alive",
// "content-length", "transfer-encoding", "proxy-*", "sec-websocket-*"), every header writable. Then the head:
// Host, Connection: Upgrade, Upgrade: websocket, Sec-WebSocket-Version: 13, Sec-WebSocket-Key, then the
// request's headers with their lower-case names.
std::expected<UpgradeHead, DialError> check_upgrade_request(const RelayDialer& dialer,
                                                            const RelayUpgradeRequest& request);

// The connection task: invalid_request at once for a request that fails its checks, else the dial raced against
// `cancel` (first) and `deadline` on the dialer's clock (second); the losers are cut with all they hold.
asio::awaitable<DialResult> build_upgrade_request(std::shared_ptr<const RelayDialer> dialer,
                                                  RelayUpgradeRequest request, rt::CancelToken cancel,
                                                  rt::Instant deadline);

// The body of the connection task for a checked (or refused) request.
asio::awaitable<DialResult> open_socket(std::shared_ptr<const RelayDialer> dialer,
                                        std::expected<UpgradeHead, DialError> head, rt::CancelToken cancel,
                                        rt::Instant deadline);

}  // namespace desktop_core::bridge::relay::ws
