/*
 * Runs a byte transport's awaitable reads and writes as the operations of an Asio stream, giving
 * an error code and a byte count for each. The coroutines are static and hold a share of the
 * transport, so one under way keeps it alive after the connection has gone. Transport errors leave
 * through code_of and are turned back by kind_of, so the two switches must stay inverse.
 */
#include "core/bridge/relay/ws/transport_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

namespace desktop_core::bridge::relay::ws {

namespace asio = boost::asio;

namespace {

error_code code_of(TransportError error) {
  switch (error) {
    case TransportError::end: return StreamError::end;
    case TransportError::reset: return StreamError::reset;
    case TransportError::closed: return StreamError::closed;
    case TransportError::other: return StreamError::other;
  }
  return StreamError::other;
}

// Holds Beast's bookkeeping for every relay stream over a transport; never run.
asio::io_context& home_context() {
  static asio::io_context context(1);
  return context;
}

}  // namespace

TransportConnection::TransportConnection(std::unique_ptr<Transport> transport)
    : home_(home_context().get_executor()), shared_(std::make_shared<Shared>(Shared{std::move(transport)})) {}

asio::awaitable<TransportConnection::Result> TransportConnection::read(std::shared_ptr<Shared> shared,
                                                                       std::span<std::uint8_t> into) {
  // Without this, an empty buffer would get zero bytes and be reported below as a failure.
  if (into.empty()) co_return Result{};
  auto [got, error] = co_await shared->transport->read_some(into);
  // The count decides: bytes that came are delivered even beside an error, and zero bytes is a
  // failure, "other" if none was named.
  if (got == 0) co_return Result{code_of(error.value_or(TransportError::other)), 0};
  co_return Result{error_code{}, got};
}

asio::awaitable<TransportConnection::Result> TransportConnection::write(std::shared_ptr<Shared> shared,
                                                                        std::span<const std::uint8_t> from) {
  // A failed write reports 0 bytes, however many went out before the error.
  if (auto error = co_await shared->transport->write_all(from)) co_return Result{code_of(*error), 0};
  co_return Result{error_code{}, from.size()};
}

TransportError Connection<TransportConnection>::kind_of(const error_code& ec) {
  if (ec.category() == stream_category()) {
    switch (static_cast<StreamError>(ec.value())) {
      case StreamError::end: return TransportError::end;
      case StreamError::reset: return TransportError::reset;
      case StreamError::closed: return TransportError::closed;
      default: return TransportError::other;
    }
  }
  // An await that was cancelled counts as closed, not as a fault of the peer.
  if (ec == asio::error::operation_aborted) return TransportError::closed;
  return TransportError::other;
}

}  // namespace desktop_core::bridge::relay::ws
