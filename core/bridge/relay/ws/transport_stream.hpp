#pragma once

// The relay socket's transport as the stream under Beast's WebSocket: Asio's read and write stream over the byte
// transport (TLS in the program), with three parts Beast lacks. Included by socket.cpp alone.
//
// - The frame count of a message. Beast's read skips empty non-final frames inside its own loop and delivers
//   nothing for them, so a server could keep one message open for ever without the reader ever seeing a byte.
//   The stream reads the frame headers out of the bytes on their way up and fails the read once a message
//   takes more than kMaxMessageFrames frames.
// - The upgrade replayed. The upgrade runs before Beast's stream exists (its head, key and answer budget are
//   the relay's own), so Beast's client handshake is played against the stream alone: its request goes nowhere
//   and the answer it reads is the switch to the key it sent. No byte reaches the transport.
// - The bytes read past the upgrade's answer, handed up first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/system_error.hpp>

#include "core/bridge/relay/ws/socket.hpp"

namespace desktop_core::bridge::relay::ws {

using boost::system::error_code;

// The errors the stream answers, one for each way the transport failed and one for the frame count.
enum class StreamError {
  end = 1,       // TransportError::end
  reset,         // TransportError::reset
  closed,        // TransportError::closed
  other,         // TransportError::other
  frames_over,   // a message of more than kMaxMessageFrames frames
  not_upgrade,   // a synchronous read or write outside the replayed upgrade
};
const boost::system::error_category& stream_category();
inline error_code make_error_code(StreamError e) { return {static_cast<int>(e), stream_category()}; }

}  // namespace desktop_core::bridge::relay::ws

namespace boost::system {
template <>
struct is_error_code_enum<desktop_core::bridge::relay::ws::StreamError> : std::true_type {};
}  // namespace boost::system

namespace desktop_core::bridge::relay::ws {

// The frames of the message under way, read from the server's frame headers in the order the bytes come. A
// message counts from its first data frame to its final one, the control frames between them included.
class MessageFrames {
 public:
  // Reads the headers in `bytes`: how many of them stand before the header that takes a message over the bound
  // (all of them when none does). Call again only with the bytes that follow.
  std::size_t feed(std::span<const std::uint8_t> bytes);
  // A close frame's header was read.
  bool close_seen() const { return close_seen_; }

 private:
  // Where a header's fields end: byte 2, then its extended length and its mask key.
  std::size_t header_size() const;
  // True when the header just read takes the message over the bound.
  bool on_header();

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_at_ = 0;   // bytes of the current header read so far
  std::uint64_t payload_ = 0;   // payload bytes of the current frame still to pass
  std::size_t frames_ = 0;      // frames of the message under way
  bool in_message_ = false;
  bool close_seen_ = false;
};

// Shared between the stream and the reads and writes under way, which may end after it.
struct StreamState {
  explicit StreamState(std::unique_ptr<Transport> t) : transport(std::move(t)) {}
  std::unique_ptr<Transport> transport;
  std::vector<std::uint8_t> leftover;  // bytes read past the upgrade's answer, handed up first
  std::size_t leftover_at = 0;
  MessageFrames frames;
  bool over = false;  // the frame count went over: every further read fails
  std::optional<TransportError> failed;  // the first way a transport read or write failed
  std::vector<std::uint8_t> gathered;    // a write's buffers in one piece; kept for the next write
};

class TransportStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  TransportStream(std::unique_ptr<Transport> transport, std::vector<std::uint8_t> leftover);

  // The executor of Beast's bookkeeping (its timer and its stream list): a context that never runs. Every
  // operation runs on the executor of the operation that awaits it.
  executor_type get_executor() const { return home_; }

  // Some bytes into the first non-empty buffer of `buffers`.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          start(read(state_, first_of(into)), std::move(handler));
        },
        token, buffers);
  }

  // All of `buffers` in one transport write.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<std::uint8_t>& gathered = state_->gathered;
    gathered.resize(boost::asio::buffer_size(buffers));
    boost::asio::buffer_copy(boost::asio::buffer(gathered), buffers);
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler) { start(write(state_), std::move(handler)); }, token);
  }

  // The replayed upgrade: Beast's request is taken and dropped, and the switch to `key` is read back.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (!replay_) {
      ec = make_error_code(StreamError::not_upgrade);
      return 0;
    }
    ec = {};
    return boost::asio::buffer_size(buffers);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (!replay_ || replay_->empty()) {
      ec = make_error_code(StreamError::not_upgrade);
      return 0;
    }
    ec = {};
    const std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(*replay_));
    replay_->erase(0, n);
    return n;
  }
  // Beast's synchronous stream requirements name these forms too; the replay calls only those above.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Arms the replay with the answer to `key` (the Sec-WebSocket-Key Beast's request carries).
  void replay_switch(std::string_view key);
  // Ends the replay; the stream is the transport's from here on.
  void end_replay() { replay_.reset(); }

  // Ends every transport operation; idempotent.
  void shut() { state_->transport->shut(); }
  bool close_seen() const { return state_->frames.close_seen(); }
  // The first way the transport failed, if it did.
  std::optional<TransportError> failed() const { return state_->failed; }

 private:
  using Result = std::pair<error_code, std::size_t>;

  template <class Buffers>
  static std::span<std::uint8_t> first_of(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return {static_cast<std::uint8_t*>(b.data()), b.size()};
    }
    return {};
  }

  static boost::asio::awaitable<Result> read(std::shared_ptr<StreamState> state, std::span<std::uint8_t> into);
  static boost::asio::awaitable<Result> write(std::shared_ptr<StreamState> state);

  // Runs `op` on the handler's executor, cut through the handler's cancellation slot, and completes the
  // handler with its result there.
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
  std::shared_ptr<StreamState> state_;
  std::optional<std::string> replay_;  // what the replayed upgrade still reads
};

// Beast's teardown of the stream after a closing handshake or a protocol failure, and its close of the stream
// when a close is cut: the transport is shut.
void beast_close_socket(TransportStream& stream);
void teardown(boost::beast::role_type role, TransportStream& stream, error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, TransportStream& stream, Handler&& handler) {
  stream.shut();
  auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::post(executor, [handler = std::forward<Handler>(handler)]() mutable { std::move(handler)(error_code{}); });
}

}  // namespace desktop_core::bridge::relay::ws
