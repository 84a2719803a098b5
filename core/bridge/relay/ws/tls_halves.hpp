#pragma once

// The socket halves of the program: Beast's WebSocket over the TLS stream the dial upgraded. For the dial alone,
// which has the TLS headers already.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/bridge/relay/ws/socket.hpp"

namespace desktop_core::bridge::relay::ws {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// The halves over `stream`, whose upgrade answer has been read; `leftover` holds bytes read past its head. Both
// halves' operations must come from one strand of execution (the session's task).
std::pair<RelayWriter, RelayReader> open_tls_halves(TlsStream stream, std::vector<std::uint8_t> leftover);

}  // namespace desktop_core::bridge::relay::ws
