#include "core/bridge/relay/ws/socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "core/bridge/relay/ws/transport_stream.hpp"
#include "core/json/reader.hpp"

namespace desktop_core::bridge::relay::ws {

namespace {

namespace websocket = boost::beast::websocket;

// The host and target of the replayed upgrade; Beast writes them into a request that goes nowhere.
constexpr std::string_view kReplayHost = "relay";
constexpr std::string_view kReplayTarget = "/";

auto no_throw() { return asio::as_tuple(asio::use_awaitable); }

// A stream error's class: the transport's ends by their kind, a message or frame over the limit too_large, any
// other fault of the protocol (invalid UTF-8 and close payloads included) protocol, the rest transport.
SocketFailure failure_of(const error_code& ec) {
  if (ec.category() == stream_category()) {
    switch (static_cast<StreamError>(ec.value())) {
      case StreamError::end: return SocketFailure::reset;
      case StreamError::frames_over: return SocketFailure::protocol;
      default: return SocketFailure::transport;
    }
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
    return SocketFailure::too_large;
  }
  if (ec == websocket::condition::protocol_violation) return SocketFailure::protocol;
  return SocketFailure::transport;
}

std::optional<CloseFrame> frame_of(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return std::nullopt;
  return CloseFrame{reason.code, std::string(reason.reason.data(), reason.reason.size())};
}

}  // namespace

// The stream both halves share: Beast's WebSocket client over the transport, its upgrade already done. Reads
// come from the reader alone and writes from the writer alone; Beast itself lets the reader's pongs and close
// answers wait for a write under way.
class RelayStream {
 public:
  RelayStream(std::unique_ptr<Transport> transport, std::vector<std::uint8_t> leftover)
      : ws_(std::move(transport), std::move(leftover)) {
    TransportStream& stream = ws_.next_layer();
    // The upgrade went over the transport already; Beast's own handshake only opens its state.
    ws_.set_option(websocket::stream_base::decorator([&stream](websocket::request_type& request) {
      stream.replay_switch(request[boost::beast::http::field::sec_websocket_key]);
    }));
    error_code opened;
    ws_.handshake(kReplayHost, kReplayTarget, opened);
    stream.end_replay();
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
    ws_.read_message_max(kMaxMessage);
    ws_.auto_fragment(false);
    // Every message goes out as one write of one frame: the masked copy is made once, in a buffer that holds it.
    ws_.write_buffer_bytes(kMaxMessage);
    ws_.binary(true);
  }
  ~RelayStream() { ws_.next_layer().shut(); }

  // The next message; after the peer's close or a failure has been answered, the end.
  asio::awaitable<RelayMessage> read_message() {
    if (over_) co_return RelayMessage{RelayMessage::End{}};
    read_.clear();
    auto [ec, n] = co_await ws_.async_read(read_, no_throw());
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
    // The peer's close: read by this read, or by the writer's close while this read waited.
    if (ec == websocket::error::closed || (ec == asio::error::operation_aborted && ws_.next_layer().close_seen())) {
      co_return RelayMessage{RelayMessage::Close{frame_of(ws_.reason())}};
    }
    ws_.next_layer().shut();
    co_return RelayMessage{RelayMessage::Failed{failure_of(ec)}};
  }

  asio::awaitable<std::optional<SocketFailure>> send(std::span<const std::uint8_t> bytes) {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), no_throw());
    (void)n;
    if (ec) co_return SocketFailure::transport;
    co_return std::nullopt;
  }

  // The closing handshake from this side: a close frame without status, then Beast reads (and drops) what comes
  // until the peer's close. True once it went through, also when the stream was closing or had ended already;
  // false when the transport was reset or failed otherwise.
  asio::awaitable<bool> close() {
    if (!ws_.is_open()) co_return went_through();
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, no_throw());
    co_return !ec || went_through();
  }

 private:
  bool went_through() const {
    const std::optional<TransportError> failed = ws_.next_layer().failed();
    return !failed || *failed == TransportError::end || *failed == TransportError::closed;
  }

  websocket::stream<TransportStream, false> ws_;
  boost::beast::flat_buffer read_;  // the reader's message; its room is kept for the next
  bool over_ = false;               // the reader's: the peer's close or a failure was answered
};

asio::awaitable<RelayWriter::SendOutcome> RelayWriter::send_binary(RelayWriter writer, std::vector<std::uint8_t> bytes) {
  std::optional<SocketFailure> failure;
  if (bytes.size() > kMaxMessage) {
    failure = SocketFailure::too_large;
  } else {
    failure = co_await writer.stream_->send(bytes);
  }
  co_return SendOutcome{std::move(writer), failure};
}

asio::awaitable<bool> RelayWriter::close(RelayWriter writer) {
  auto stream = std::move(writer.stream_);
  co_return co_await stream->close();
}

asio::awaitable<RelayMessage> RelayReader::next_message() {
  if (finished_) co_return RelayMessage{RelayMessage::End{}};
  RelayMessage message = co_await stream_->read_message();
  const bool ends = !std::holds_alternative<RelayMessage::Text>(message.value) &&
                    !std::holds_alternative<RelayMessage::Binary>(message.value);
  if (ends) finished_ = true;
  co_return message;
}

asio::awaitable<void> RelayReader::drain() {
  while (!finished_) {
    RelayMessage message = co_await stream_->read_message();
    if (std::holds_alternative<RelayMessage::Failed>(message.value) ||
        std::holds_alternative<RelayMessage::End>(message.value))
      finished_ = true;
  }
}

std::pair<RelayWriter, RelayReader> open_halves(std::unique_ptr<Transport> transport,
                                                std::vector<std::uint8_t> leftover) {
  auto stream = std::make_shared<RelayStream>(std::move(transport), std::move(leftover));
  return {RelayWriter(stream), RelayReader(stream)};
}

}  // namespace desktop_core::bridge::relay::ws
