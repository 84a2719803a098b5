#pragma once

// The relay socket's stream: Beast's WebSocket client over the connection the dial upgraded (the TLS stream in the
// program, a byte transport in the tests), through a stream of the relay's own beneath it that holds what Beast
// lacks. Included by the files that open the halves (socket.cpp, tls_halves.cpp), nowhere else.
//
// - The frame count of a message (message_frames.hpp): the read that brings the header of a message's frame after
//   the 4096th fails.
// - The upgrade replayed. The upgrade runs before Beast's stream exists (its head, key and answer budget are the
//   relay's own), so Beast's client handshake is played against this stream alone: its request goes nowhere and
//   the answer it reads is the switch to the key it sent. No byte reaches the connection.
// - The bytes read past the upgrade's answer, handed up first.
// - The close. Beast's close reads on until the peer's answer; the relay's is done once its frame is out, and the
//   reader takes the answer as it comes. The stream writes that frame itself, between Beast's writes; Beast's
//   control frames after it (a pong, the answer to the peer's close) go nowhere, and a message fails.
// - The teardown: the connection is closed, as every end of the relay closes it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>

#include "core/bridge/relay/ws/message_frames.hpp"
#include "core/bridge/relay/ws/socket.hpp"
#include "core/bridge/relay/ws/upgrade_answer.hpp"
#include "core/json/reader.hpp"
#include "core/rt/notify.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::bridge::relay::ws {

using boost::system::error_code;

// The relay stream's own errors: the transport's ends as the test transport reports them, the frame count, and a
// synchronous transfer outside the replay.
enum class StreamError {
  end = 1,      // TransportError::end
  reset,        // TransportError::reset
  closed,       // TransportError::closed
  other,        // TransportError::other
  frames_over,  // a message of more than kMaxMessageFrames frames
  not_upgrade,  // a synchronous read or write outside the replayed upgrade
};
const boost::system::error_category& stream_category();
inline error_code make_error_code(StreamError e) { return {static_cast<int>(e), stream_category()}; }

}  // namespace desktop_core::bridge::relay::ws

namespace boost::system {
template <>
struct is_error_code_enum<desktop_core::bridge::relay::ws::StreamError> : std::true_type {};
}  // namespace boost::system

namespace desktop_core::bridge::relay::ws {

// What the stream needs of the connection beneath it, specialised for each: `shut(next)` ends every operation
// (idempotent), `kind_of(ec)` says how an error of its reads and writes ended it.
template <class Next>
struct Connection;

// The stream both halves share; the reader reads and the writer writes, one operation of each at a time.
class RelayStream {
 public:
  virtual ~RelayStream() = default;
  // The next message; after the peer's close or a failure has been answered, the end.
  virtual asio::awaitable<RelayMessage> read_message() = 0;
  // One binary message.
  virtual asio::awaitable<std::optional<SocketFailure>> send(std::span<const std::uint8_t> bytes) = 0;
  // A close frame without status.
  virtual asio::awaitable<bool> close() = 0;
};

template <class Next>
class CountingStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CountingStream(std::vector<std::uint8_t> leftover, Args&&... args)
      : next_(std::forward<Args>(args)...), leftover_(std::move(leftover)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<MutableBuffers>{{}, this, buffers},
                                                                           token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<ConstBuffers>{{}, this, buffers},
                                                                           token, next_);
  }

  // The replayed upgrade: Beast's request is taken and dropped, and the switch to the key it sent is read back.
  // Beast's synchronous stream requirements name the throwing forms too; the replay calls only these.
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
  // Arms the replay with the answer to `key`, the Sec-WebSocket-Key of Beast's request.
  void replay_switch(std::string_view key) {
    replay_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
  }
  // Ends the replay; the stream is the connection's from here on.
  void end_replay() { replay_.reset(); }

  // The relay's close frame, masked and without status, once no write of Beast's is under way; none when it went
  // out, else why not. The second time it writes nothing and answers closed.
  asio::awaitable<std::optional<TransportError>> write_close() {
    while (writing_) {
      if (co_await wrote_.notified() != rt::WaitStatus::ready) co_return TransportError::closed;
    }
    if (closed_) co_return TransportError::closed;
    closed_ = true;
    std::array<std::uint8_t, 6> frame{0x88, 0x80};
    if (util::ids::OsRandom().fill(std::span(frame).subspan(2))) co_return TransportError::other;
    writing_ = true;
    auto [ec, n] = co_await boost::asio::async_write(next_, boost::asio::buffer(frame),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)n;
    writing_ = false;
    if (held_) std::exchange(held_, nullptr)();
    if (ec) {
      note(ec);
      co_return failed_;
    }
    co_return std::nullopt;
  }

  void shut() { Connection<Next>::shut(next_); }
  // The first way a read or write of the connection failed, if one did.
  std::optional<TransportError> failed() const { return failed_; }

 private:
  using Result = std::pair<error_code, std::size_t>;

  // An operation that may be answered without the connection: after a turn of the executor then, rather than
  // from within the call.
  struct Answered {
    std::optional<Result> answer;

    template <class Self>
    void answer_later(Self& self, Result result) {
      answer = result;
      boost::asio::post(std::move(self));
    }
  };

  // A read of Beast's: the leftover bytes first, the frame count's failure once it went over, else the connection.
  template <class Buffers>
  struct ReadOp : Answered {
    CountingStream* stream;
    Buffers buffers;
    bool reading = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (this->answer) return self.complete(this->answer->first, this->answer->second);
      if (reading) {
        auto [kept_ec, kept] = stream->after_read(buffers, ec, n);
        return self.complete(kept_ec, kept);
      }
      if (stream->over_ || stream->leftover_at_ < stream->leftover_.size()) {
        return this->answer_later(self, stream->take_without_reading(buffers));
      }
      reading = true;
      stream->next_.async_read_some(buffers, std::move(self));
    }
  };

  // A write of Beast's: to the connection, its failure kept for the close's answer; held while the relay's close
  // frame goes out; after that frame, a control frame is taken and dropped and a message fails.
  template <class Buffers>
  struct WriteOp : Answered {
    CountingStream* stream;
    Buffers buffers;
    bool writing = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (this->answer) return self.complete(this->answer->first, this->answer->second);
      if (writing) {
        stream->writing_ = false;
        stream->wrote_.notify_one();
        if (ec) stream->note(ec);
        return self.complete(ec, n);
      }
      if (stream->writing_) {
        stream->held_ = [self = std::move(self)]() mutable { self(); };
        return;
      }
      if (stream->closed_) return this->answer_later(self, after_close(buffers));
      stream->writing_ = true;
      writing = true;
      stream->next_.async_write_some(buffers, std::move(self));
    }
  };

  // Beast writes a frame's header first, a control frame whole in one buffer.
  template <class Buffers>
  static Result after_close(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      const bool control = (*static_cast<const std::uint8_t*>(b.data()) & 0x08) != 0;
      if (control) return {error_code{}, boost::asio::buffer_size(buffers)};
      break;
    }
    return {make_error_code(StreamError::closed), 0};
  }

  void note(const error_code& ec) {
    if (!failed_) failed_ = Connection<Next>::kind_of(ec);
  }

  // The leftover bytes, or the frame count's failure once it went over.
  template <class Buffers>
  Result take_without_reading(const Buffers& buffers) {
    if (over_) return {StreamError::frames_over, 0};
    const std::size_t n = boost::asio::buffer_copy(
        buffers, boost::asio::buffer(leftover_.data() + leftover_at_, leftover_.size() - leftover_at_));
    leftover_at_ += n;
    if (leftover_at_ == leftover_.size()) std::vector<std::uint8_t>().swap(leftover_);
    return counted(buffers, n);
  }

  template <class Buffers>
  Result after_read(const Buffers& buffers, const error_code& ec, std::size_t n) {
    if (n == 0 && ec) {
      note(ec);
      return {ec, 0};
    }
    return counted(buffers, n);
  }

  // Counts the frames of the `n` bytes read into `buffers`; the bytes before a header that takes a message over
  // the bound are handed up, and the next read fails.
  template <class Buffers>
  Result counted(const Buffers& buffers, std::size_t n) {
    std::size_t kept = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && kept < n; ++it) {
      const boost::asio::mutable_buffer b = *it;
      const std::size_t size = std::min(b.size(), n - kept);
      const std::size_t fed = frames_.feed({static_cast<const std::uint8_t*>(b.data()), size});
      kept += fed;
      if (fed < size) {
        over_ = true;
        break;
      }
    }
    if (over_ && kept == 0) return {StreamError::frames_over, 0};
    return {error_code{}, kept};
  }

  Next next_;
  std::vector<std::uint8_t> leftover_;  // bytes read past the upgrade's answer, handed up first
  std::size_t leftover_at_ = 0;
  MessageFrames frames_;
  bool over_ = false;                    // the frame count went over: every further read fails
  bool writing_ = false;                 // a write of the connection is under way, Beast's or the close's
  bool closed_ = false;                  // the relay's close frame was written (or tried)
  std::move_only_function<void()> held_;  // Beast's write, waiting for the close's frame
  rt::Notify wrote_;                     // a write of Beast's ended
  std::optional<TransportError> failed_;
  std::optional<std::string> replay_;    // what the replayed upgrade still reads
};

// Beast's teardown after a closing handshake or a protocol failure, and its close of the stream when a close is
// cut: the connection is closed.
template <class Next>
void beast_close_socket(CountingStream<Next>& stream) {
  stream.shut();
}
template <class Next>
void teardown(boost::beast::role_type, CountingStream<Next>& stream, error_code& ec) {
  stream.shut();
  ec = {};
}
template <class Next, class Handler>
void async_teardown(boost::beast::role_type, CountingStream<Next>& stream, Handler&& handler) {
  stream.shut();
  auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
  boost::asio::post(executor,
                    [handler = std::forward<Handler>(handler)]() mutable { std::move(handler)(error_code{}); });
}

template <class Next>
class BeastRelayStream final : public RelayStream {
 public:
  template <class... Args>
  explicit BeastRelayStream(std::vector<std::uint8_t> leftover, Args&&... args)
      : ws_(std::move(leftover), std::forward<Args>(args)...) {
    namespace websocket = boost::beast::websocket;
    CountingStream<Next>& stream = ws_.next_layer();
    // The upgrade went over the connection already; Beast's own handshake only opens its state. The host and
    // target go into a request that goes nowhere.
    ws_.set_option(websocket::stream_base::decorator([&stream](websocket::request_type& request) {
      stream.replay_switch(request[boost::beast::http::field::sec_websocket_key]);
    }));
    error_code opened;
    ws_.handshake("relay", "/", opened);
    stream.end_replay();
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    // Every message goes out as one frame in one write: the masked copy is made once, in a buffer that holds it.
    ws_.write_buffer_bytes(kMaxMessage);
    ws_.binary(true);
  }
  ~BeastRelayStream() override { ws_.next_layer().shut(); }

  asio::awaitable<RelayMessage> read_message() override {
    namespace websocket = boost::beast::websocket;
    if (over_) co_return RelayMessage{RelayMessage::End{}};
    read_.clear();
    auto [ec, n] = co_await ws_.async_read(read_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
      const auto* bytes = static_cast<const std::uint8_t*>(read_.cdata().data());
      const std::size_t size = read_.size();
      if (ws_.got_binary()) co_return RelayMessage{RelayMessage::Binary{{bytes, bytes + size}}};
      std::string text(reinterpret_cast<const char*>(bytes), size);
      // Beast checks a text's UTF-8 as its bytes come, but skips the check of its end when the last frame is
      // empty, so a text cut inside a character would pass.
      if (json::is_valid_utf8(text)) co_return RelayMessage{RelayMessage::Text{std::move(text)}};
      ec = websocket::error::bad_frame_payload;
    }
    over_ = true;
    if (ec == websocket::error::closed) {
      co_return RelayMessage{RelayMessage::Close{frame_of(ws_.reason())}};
    }
    ws_.next_layer().shut();
    co_return RelayMessage{RelayMessage::Failed{failure_of(ec)}};
  }

  asio::awaitable<std::optional<SocketFailure>> send(std::span<const std::uint8_t> bytes) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return SocketFailure::transport;
    co_return std::nullopt;
  }

  // True once the frame went out, also when the stream was closing or had ended already; false when the
  // connection was reset or failed otherwise. The reader reads on to the peer's answer.
  asio::awaitable<bool> close() override {
    if (!ws_.is_open()) co_return went_through();
    const std::optional<TransportError> failed = co_await ws_.next_layer().write_close();
    co_return !failed || *failed == TransportError::end || *failed == TransportError::closed;
  }

 private:
  bool went_through() const {
    const std::optional<TransportError> failed = ws_.next_layer().failed();
    return !failed || *failed == TransportError::end || *failed == TransportError::closed;
  }

  // An error's class: the connection's ends by their kind, a message or frame over the limit too_large, any other
  // fault of the protocol (invalid UTF-8 and close payloads included) protocol, the rest transport.
  static SocketFailure failure_of(const error_code& ec) {
    namespace websocket = boost::beast::websocket;
    if (ec == StreamError::frames_over) return SocketFailure::protocol;
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return SocketFailure::too_large;
    }
    if (ec == websocket::condition::protocol_violation) return SocketFailure::protocol;
    return Connection<Next>::kind_of(ec) == TransportError::end ? SocketFailure::reset : SocketFailure::transport;
  }

  static std::optional<CloseFrame> frame_of(const boost::beast::websocket::close_reason& reason) {
    if (reason.code == boost::beast::websocket::close_code::none) return std::nullopt;
    return CloseFrame{reason.code, std::string(reason.reason.data(), reason.reason.size())};
  }

  boost::beast::websocket::stream<CountingStream<Next>, false> ws_;
  boost::beast::flat_buffer read_;  // the reader's message; its room is kept for the next
  bool over_ = false;               // the reader's: the peer's close or a failure was answered
};

}  // namespace desktop_core::bridge::relay::ws
