#include "core/bridge/relay/ws/socket.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/rt/async_lock.hpp"
#include "core/util/ids.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::bridge::relay::ws {

namespace {

enum Opcode : std::uint8_t { continuation = 0x0, text = 0x1, binary = 0x2, close = 0x8, ping = 0x9, pong = 0xA };

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = util::utf8::decode_at(text, i);
    if (scalar.length == 1 && scalar.value == util::utf8::kReplacement) return false;
    i += scalar.length;
  }
  return true;
}

// Codes a peer may send (RFC 6455 section 7.4): the assigned ones but 1004-1006 and 1015, and 3000-4999.
bool is_sendable_code(std::uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

SocketFailure read_failure(TransportError error) {
  switch (error) {
    case TransportError::end: return SocketFailure::reset;
    case TransportError::reset:
    case TransportError::closed:
    case TransportError::other: return SocketFailure::transport;
  }
  return SocketFailure::transport;
}

}  // namespace

// The stream both halves share. Reads come from the reader alone; writes (the writer's, and the reader's pong
// and close answers) take turns under write_lock.
class RelayStream {
 public:
  RelayStream(std::unique_ptr<Transport> transport, std::vector<std::uint8_t> leftover)
      : transport_(std::move(transport)), in_(std::move(leftover)) {}
  ~RelayStream() { transport_->shut(); }

  // One frame, masked as a client's must be.
  asio::awaitable<std::optional<TransportError>> write_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    auto guard = co_await write_lock_.lock();
    if (!guard) co_return TransportError::closed;
    if (close_sent_) co_return TransportError::closed;
    if (opcode == Opcode::close) close_sent_ = true;
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<std::uint8_t>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      frame.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n <= 0xFFFF) {
      frame.push_back(0x80 | 126);
      frame.push_back(static_cast<std::uint8_t>(n >> 8));
      frame.push_back(static_cast<std::uint8_t>(n));
    } else {
      frame.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> shift));
    }
    std::array<std::uint8_t, 4> mask{};
    if (util::ids::OsRandom().fill(mask)) co_return TransportError::other;
    frame.insert(frame.end(), mask.begin(), mask.end());
    for (std::size_t i = 0; i < n; ++i) frame.push_back(payload[i] ^ mask[i % 4]);
    auto written = co_await transport_->write_all(frame);
    co_return written;
  }

  bool closing() const { return close_sent_ || close_received_; }

  // The next message for the reader; a failure ends the stream.
  asio::awaitable<RelayMessage> read_message() {
    std::vector<std::uint8_t> message;
    std::optional<std::uint8_t> message_opcode;
    std::size_t frames = 0;  // read since the message's first data frame
    for (;;) {
      auto frame = co_await read_frame();
      if (auto* failed = std::get_if<SocketFailure>(&frame)) co_return RelayMessage{RelayMessage::Failed{*failed}};
      Frame& f = std::get<Frame>(frame);
      const bool in_message = message_opcode || f.opcode == Opcode::text || f.opcode == Opcode::binary;
      if (in_message && ++frames > kMaxMessageFrames) co_return failed(SocketFailure::protocol);
      switch (f.opcode) {
        case Opcode::ping: {
          auto answered = co_await write_frame(Opcode::pong, f.payload);
          (void)answered;  // a failed answer shows in the next read or write
          continue;
        }
        case Opcode::pong: continue;
        case Opcode::close: co_return co_await on_close(f.payload);
        case Opcode::text:
        case Opcode::binary:
          if (message_opcode) co_return failed(SocketFailure::protocol);
          message_opcode = f.opcode;
          message = std::move(f.payload);
          break;
        case Opcode::continuation:
          if (!message_opcode) co_return failed(SocketFailure::protocol);
          if (message.size() + f.payload.size() > kMaxMessage) co_return failed(SocketFailure::too_large);
          message.insert(message.end(), f.payload.begin(), f.payload.end());
          break;
        default: co_return failed(SocketFailure::protocol);
      }
      if (!f.fin) continue;
      if (*message_opcode == Opcode::binary) co_return RelayMessage{RelayMessage::Binary{std::move(message)}};
      std::string text(message.begin(), message.end());
      if (!is_utf8(text)) co_return failed(SocketFailure::protocol);
      co_return RelayMessage{RelayMessage::Text{std::move(text)}};
    }
  }

 private:
  struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::vector<std::uint8_t> payload;
  };

  RelayMessage failed(SocketFailure failure) {
    transport_->shut();
    return RelayMessage{RelayMessage::Failed{failure}};
  }

  asio::awaitable<RelayMessage> on_close(std::span<const std::uint8_t> payload) {
    close_received_ = true;
    std::optional<CloseFrame> frame;
    if (payload.size() == 1) co_return failed(SocketFailure::protocol);
    if (payload.size() >= 2) {
      CloseFrame got;
      got.code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
      got.reason.assign(payload.begin() + 2, payload.end());
      if (!is_sendable_code(got.code) || !is_utf8(got.reason)) co_return failed(SocketFailure::protocol);
      frame = std::move(got);
    }
    // The closing handshake's answer: the peer's code back, or an empty frame.
    std::vector<std::uint8_t> answer;
    if (frame) answer = {payload[0], payload[1]};
    auto answered = co_await write_frame(Opcode::close, answer);
    (void)answered;
    co_return RelayMessage{RelayMessage::Close{std::move(frame)}};
  }

  // Reads until `need` bytes are buffered from start_.
  asio::awaitable<std::optional<SocketFailure>> fill(std::size_t need) {
    while (in_.size() - start_ < need) {
      if (start_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
      }
      const std::size_t old = in_.size();
      const std::size_t room = std::max<std::size_t>(kReadBuffer / 8, std::min(need - old, kReadBuffer));
      in_.resize(old + room);
      auto [got, error] = co_await transport_->read_some(std::span(in_).subspan(old, room));
      in_.resize(old + got);
      if (error) co_return read_failure(*error);
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::variant<Frame, SocketFailure>> read_frame() {
    if (auto failure = co_await fill(2)) co_return *failure;
    const std::uint8_t b0 = in_[start_];
    const std::uint8_t b1 = in_[start_ + 1];
    Frame frame;
    frame.fin = (b0 & 0x80) != 0;
    frame.opcode = b0 & 0x0F;
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) co_return failed_class(SocketFailure::protocol);  // no extension, no mask
    std::size_t header = 2;
    std::uint64_t length = b1 & 0x7F;
    if (length >= 126) {
      const std::size_t extra = length == 126 ? 2 : 8;
      if (auto failure = co_await fill(2 + extra)) co_return *failure;
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | in_[start_ + 2 + i];
      header += extra;
    }
    const bool control = (frame.opcode & 0x08) != 0;
    if (control && (length > 125 || !frame.fin)) co_return failed_class(SocketFailure::protocol);
    if (length > kMaxFrame) co_return failed_class(SocketFailure::too_large);
    if (auto failure = co_await fill(header + length)) co_return *failure;
    const auto begin = in_.begin() + static_cast<std::ptrdiff_t>(start_ + header);
    frame.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
    start_ += header + length;
    co_return frame;
  }

  SocketFailure failed_class(SocketFailure failure) {
    transport_->shut();
    return failure;
  }

  std::unique_ptr<Transport> transport_;
  std::vector<std::uint8_t> in_;
  std::size_t start_ = 0;
  rt::AsyncLock write_lock_;
  bool close_sent_ = false;      // under write_lock_
  bool close_received_ = false;  // the reader's
};

asio::awaitable<RelayWriter::SendOutcome> RelayWriter::send_binary(RelayWriter writer, std::vector<std::uint8_t> bytes) {
  std::optional<SocketFailure> failure;
  if (bytes.size() > kMaxMessage) {
    failure = SocketFailure::too_large;
  } else if (auto error = co_await writer.stream_->write_frame(Opcode::binary, bytes)) {
    failure = SocketFailure::transport;
  }
  co_return SendOutcome{std::move(writer), failure};
}

asio::awaitable<bool> RelayWriter::close(RelayWriter writer) {
  auto stream = std::move(writer.stream_);
  if (stream->closing()) co_return true;
  auto error = co_await stream->write_frame(Opcode::close, {});
  co_return !error || *error == TransportError::closed;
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
