/*
 * Binds the shared Beast stream to a TLS connection by telling it how to cut the connection and
 * how to class its errors.
 */
#include "core/bridge/relay/ws/tls_halves.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "core/bridge/relay/ws/beast_stream.hpp"

namespace desktop_core::bridge::relay::ws {

// Must stand before BeastRelayStream<TlsStream> is instantiated below.
template <>
struct Connection<TlsStream> {
  // The socket is closed, which ends whichever step is running; the TLS session is not shut down first.
  static void shut(TlsStream& stream) {
    error_code ignored;
    stream.next_layer().close(ignored);
  }
  static TransportError kind_of(const error_code& ec) {
    namespace asio = boost::asio;
    // A peer that drops TCP without TLS's close_notify shows as stream_truncated; as an end, it
    // still lets a close count as gone through.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return TransportError::end;
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return TransportError::reset;
    // What `shut` leaves behind: a pending operation is aborted, a later one finds no descriptor.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return TransportError::closed;
    return TransportError::other;
  }
};

std::pair<RelayWriter, RelayReader> open_tls_halves(TlsStream stream, std::vector<std::uint8_t> leftover) {
  std::shared_ptr<RelayStream> shared =
      std::make_shared<BeastRelayStream<TlsStream>>(std::move(leftover), std::move(stream));
  return {RelayWriter(shared), RelayReader(shared)};
}

}  // namespace desktop_core::bridge::relay::ws
