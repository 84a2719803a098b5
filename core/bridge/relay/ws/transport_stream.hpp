#pragma once

// The byte transport of the socket halves (socket.hpp's Transport, which the tests script) as a connection under
// the relay stream: Asio's read and write stream over its awaitable reads and writes. Included by socket.cpp
// alone; the program's halves stand on the TLS stream itself (tls_halves.hpp).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>

#include "core/bridge/relay/ws/beast_stream.hpp"
#include "core/bridge/relay/ws/socket.hpp"

namespace desktop_core::bridge::relay::ws {

class TransportConnection {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit TransportConnection(std::unique_ptr<Transport> transport);

  // The executor of Beast's bookkeeping (its timer and its list of streams): a context that never runs. Every
  // operation runs on, and completes on, the executor of the operation that awaits it.
  executor_type get_executor() const { return home_; }

  // Some bytes into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          start(read(shared_, first_of<boost::asio::mutable_buffer, std::uint8_t>(into)), std::move(handler));
        },
        token, buffers);
  }

  // The first non-empty buffer of `buffers`, whole.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          start(write(shared_, first_of<boost::asio::const_buffer, const std::uint8_t>(from)), std::move(handler));
        },
        token, buffers);
  }

  void shut() { shared_->transport->shut(); }

 private:
  using Result = std::pair<error_code, std::size_t>;

  // What the reads and writes under way share with the connection, which may go before they end.
  struct Shared {
    std::unique_ptr<Transport> transport;
  };

  template <class Buffer, class Byte, class Buffers>
  static std::span<Byte> first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const Buffer b = *it;
      if (b.size() > 0) return {static_cast<Byte*>(b.data()), b.size()};
    }
    return {};
  }

  static boost::asio::awaitable<Result> read(std::shared_ptr<Shared> shared, std::span<std::uint8_t> into);
  static boost::asio::awaitable<Result> write(std::shared_ptr<Shared> shared, std::span<const std::uint8_t> from);

  // Runs `op` on the handler's executor, cut through the handler's cancellation slot, and completes the handler
  // with its result there.
  template <class Handler>
  void start(boost::asio::awaitable<Result> op, Handler handler) {
    auto executor = boost::asio::get_associated_executor(handler, home_);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    boost::asio::co_spawn(std::move(executor), std::move(op),
                          boost::asio::bind_cancellation_slot(
                              slot, [handler = std::move(handler)](std::exception_ptr thrown, Result result) mutable {
                                if (thrown) result = {make_error_code(StreamError::other), 0};
                                std::move(handler)(result.first, result.second);
                              }));
  }

  executor_type home_;
  std::shared_ptr<Shared> shared_;
};

template <>
struct Connection<TransportConnection> {
  static void shut(TransportConnection& connection) { connection.shut(); }
  static TransportError kind_of(const error_code& ec);
};

}  // namespace desktop_core::bridge::relay::ws
