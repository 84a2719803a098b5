/*
 * Both halves hold the same stream through a shared pointer, and its destructor shuts the
 * connection once the last of them is gone. The writer is passed by value and handed back after
 * each send, so one send ends before the next starts; closing consumes it.
 */
#include "core/bridge/relay/ws/socket.hpp"

#include "core/bridge/relay/ws/beast_stream.hpp"
#include "core/bridge/relay/ws/transport_stream.hpp"

namespace desktop_core::bridge::relay::ws {

asio::awaitable<RelayWriter::SendOutcome> RelayWriter::send_binary(RelayWriter writer, std::vector<std::uint8_t> bytes) {
  std::optional<SocketFailure> failure;
  if (bytes.size() > kMaxMessage) {
    // Refused before the stream is touched, so the writer handed back can still send.
    failure = SocketFailure::too_large;
  } else {
    // The stream gets only a view; `bytes` lives in this coroutine's frame until the send ends.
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
  // A close, an end or a failure finishes the reader.
  if (ends) finished_ = true;
  co_return message;
}

asio::awaitable<void> RelayReader::drain() {
  while (!finished_) {
    // A close message does not stop the loop; the stream answers the following read with End,
    // which does.
    RelayMessage message = co_await stream_->read_message();
    if (std::holds_alternative<RelayMessage::Failed>(message.value) ||
        std::holds_alternative<RelayMessage::End>(message.value))
      finished_ = true;
  }
}

std::pair<RelayWriter, RelayReader> open_halves(std::unique_ptr<Transport> transport,
                                                std::vector<std::uint8_t> leftover) {
  std::shared_ptr<RelayStream> stream =
      std::make_shared<BeastRelayStream<TransportConnection>>(std::move(leftover), std::move(transport));
  return {RelayWriter(stream), RelayReader(stream)};
}

}  // namespace desktop_core::bridge::relay::ws
