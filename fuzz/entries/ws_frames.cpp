// The relay socket's reader over a server's byte stream, read in pieces, against a plain reading of the stream
// from the protocol's description: the same messages in the same order, then the same last answer (close,
// failure class), then only end. What the reader writes back is masked client frames: pongs and at most one
// close, last, with a code and no reason.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "core/bridge/relay/ws/socket.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace asio = boost::asio;
namespace ws = desktop_core::bridge::relay::ws;
using ws::RelayMessage;
using ws::SocketFailure;
using ws::TransportError;

// The server's bytes in reads of the sizes given in turn (0: all that is left), then the end given.
class PiecesTransport final : public ws::Transport {
 public:
  PiecesTransport(std::string_view bytes, std::string_view sizes, TransportError end, std::string& written)
      : bytes_(bytes), sizes_(sizes), end_(end), written_(&written) {}
  asio::awaitable<std::pair<std::size_t, std::optional<TransportError>>> read_some(std::span<std::uint8_t> into) override {
    using Read = std::pair<std::size_t, std::optional<TransportError>>;
    if (shut_) co_return Read{0, TransportError::closed};
    if (at_ == bytes_.size()) co_return Read{0, end_};
    std::size_t n = bytes_.size() - at_;
    if (!sizes_.empty()) {
      const auto size = static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()]);
      if (size > 0) n = std::min<std::size_t>(n, size);
    }
    n = std::min(n, into.size());
    std::memcpy(into.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return Read{n, std::nullopt};
  }
  asio::awaitable<std::optional<TransportError>> write_all(std::span<const std::uint8_t> bytes) override {
    if (shut_) co_return TransportError::closed;
    written_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::nullopt;
  }
  void shut() override { shut_ = true; }

 private:
  std::string_view bytes_;
  std::string_view sizes_;
  std::size_t at_ = 0;
  std::size_t turn_ = 0;
  TransportError end_;
  std::string* written_;
  bool shut_ = false;
};

// One answer of the reader as text; a text's bytes are compared whole.
std::string describe(const RelayMessage& m) {
  if (auto* t = std::get_if<RelayMessage::Text>(&m.value)) return "text " + t->bytes;
  if (auto* b = std::get_if<RelayMessage::Binary>(&m.value)) {
    return "binary " + std::string(b->bytes.begin(), b->bytes.end());
  }
  if (auto* c = std::get_if<RelayMessage::Close>(&m.value))
    return c->frame ? fmt::format("close {} {}", c->frame->code, c->frame->reason) : "close";
  if (std::holds_alternative<RelayMessage::End>(m.value)) return "end";
  return fmt::format("failed {}", static_cast<int>(std::get<RelayMessage::Failed>(m.value).failure));
}

// Well-formed UTF-8 (the sequences of Unicode's table 3-7) so far: no byte breaks a sequence. With `whole`, the
// last sequence must be complete too; without it, it may still be under way.
bool utf8_so_far(std::string_view text, bool whole) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size()) return !whole;
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// The close codes a peer may send as Beast's WebSocket reads them: the assigned ones but 1004 to 1006 and 1014
// to 1015, and 3000 and above.
bool is_sendable_code(std::uint16_t code) {
  if (code >= 3000) return true;
  return code >= 1000 && code <= 1013 && code != 1004 && code != 1005 && code != 1006;
}

// The answers a reader owes the stream, read from RFC 6455 and the relay's limits, up to its last answer. Each
// frame is judged once its header is whole, in the order the bytes come: the relay's count of a message's frames
// first, then the header's own rules, the limit of the message's size last; a text is refused at the first byte
// that breaks its UTF-8, as soon as that byte has come.
std::vector<std::string> read_plainly(std::string_view s, TransportError end) {
  std::vector<std::string> out;
  auto failed = [&](SocketFailure f) {
    out.push_back(fmt::format("failed {}", static_cast<int>(f)));
    return out;
  };
  const SocketFailure at_end = end == TransportError::end ? SocketFailure::reset : SocketFailure::transport;
  std::size_t at = 0;
  std::string message;
  int message_opcode = -1;  // the message under way: 1 text, 2 binary
  std::size_t frames = 0;
  for (;;) {
    if (s.size() - at < 2) return failed(at_end);
    const auto b0 = static_cast<unsigned char>(s[at]);
    const auto b1 = static_cast<unsigned char>(s[at + 1]);
    const bool fin = (b0 & 0x80) != 0;
    const bool reserved_bits = (b0 & 0x70) != 0;
    const int opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    const std::size_t short_length = b1 & 0x7F;
    const std::size_t extra = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
    const std::size_t header = 2 + extra + (masked ? 4 : 0);
    if (s.size() - at < header) return failed(at_end);
    std::uint64_t length = short_length;
    if (extra > 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(s[at + 2 + i]);
    }
    const bool in_message = message_opcode >= 0;
    if ((in_message || opcode == 1 || opcode == 2) && ++frames > ws::kMaxMessageFrames) {
      return failed(SocketFailure::protocol);
    }
    const bool control = (opcode & 8) != 0;
    if (opcode == 1 || opcode == 2) {
      if (in_message || reserved_bits) return failed(SocketFailure::protocol);
    } else if (opcode == 0) {
      if (!in_message || reserved_bits) return failed(SocketFailure::protocol);
    } else if (!control || opcode > 0xA || !fin || short_length > 125 || reserved_bits) {
      return failed(SocketFailure::protocol);
    }
    if (masked) return failed(SocketFailure::protocol);
    const std::size_t left = s.size() - at - header;
    if (control) {
      if (left < length) return failed(at_end);
      const std::string_view payload = s.substr(at + header, length);
      at += header + length;
      if (opcode != 0x8) continue;
      if (payload.size() == 1) return failed(SocketFailure::protocol);
      if (payload.empty()) {
        out.push_back("close");
        return out;
      }
      const auto code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                                   static_cast<unsigned char>(payload[1]));
      const std::string_view reason = payload.substr(2);
      if (!is_sendable_code(code) || !utf8_so_far(reason, true)) return failed(SocketFailure::protocol);
      out.push_back(fmt::format("close {} {}", code, reason));
      return out;
    }
    if ((short_length == 126 && length < 126) || (short_length == 127 && length < 65536)) {
      return failed(SocketFailure::protocol);
    }
    if (length > ws::kMaxMessage - message.size()) return failed(SocketFailure::too_large);
    if (!in_message) message_opcode = opcode;
    const std::string_view payload = s.substr(at + header, std::min<std::uint64_t>(length, left));
    message += payload;
    if (message_opcode == 1 && !utf8_so_far(message, false)) return failed(SocketFailure::protocol);
    if (payload.size() < length) return failed(at_end);
    at += header + length;
    if (!fin) continue;
    if (message_opcode == 1 && !utf8_so_far(message, true)) return failed(SocketFailure::protocol);
    out.push_back((message_opcode == 1 ? "text " : "binary ") + message);
    message.clear();
    message_opcode = -1;
    frames = 0;
  }
}

// The client's frames as written: masked, final, pongs of at most 125 bytes and at most one close, the last.
Broken check_written(std::string_view w) {
  std::size_t at = 0;
  bool closed = false;
  while (at < w.size()) {
    if (closed) return "a frame written after the close";
    if (w.size() - at < 2) return "a written frame cut short";
    const auto b0 = static_cast<unsigned char>(w[at]);
    const auto b1 = static_cast<unsigned char>(w[at + 1]);
    if (b0 != 0x8A && b0 != 0x88) return fmt::format("a written frame that is no final pong or close: {:#x}", b0);
    if ((b1 & 0x80) == 0) return "a written frame not masked";
    const std::size_t length = b1 & 0x7F;
    if (length > 125) return "a written control frame over 125 bytes";
    if (w.size() - at < 2 + 4 + length) return "a written frame cut short";
    if (b0 == 0x88) {
      if (length != 0 && length != 2) return "a written close with a reason or a cut code";
      closed = true;
    }
    at += 2 + 4 + length;
  }
  return std::nullopt;
}

}  // namespace

Broken ws_frames(std::string_view input) {
  // [head][count read sizes][stream]: bits 0-1 of head are the count, bit 2 picks a reset over the end.
  if (input.empty()) return std::nullopt;
  const auto head = static_cast<unsigned char>(input[0]);
  const std::size_t count = std::min<std::size_t>(head & 3, input.size() - 1);
  const TransportError end = (head & 4) != 0 ? TransportError::reset : TransportError::end;
  const std::string_view sizes = input.substr(1, count);
  const std::string_view stream = input.substr(1 + count);

  std::string written;
  auto [writer, reader] = ws::open_halves(std::make_unique<PiecesTransport>(stream, sizes, end, written), {});
  std::vector<std::string> got;
  bool ended = false;
  // Every answer but the last takes at least one frame of two bytes, so more than this is a reader that loops.
  const std::size_t most = stream.size() / 2 + 2;
  auto read = [&]() -> asio::awaitable<void> {
    while (got.size() <= most) {
      RelayMessage m = co_await reader.next_message();
      if (std::holds_alternative<RelayMessage::End>(m.value)) {
        ended = true;
        break;
      }
      got.push_back(describe(m));
    }
    // Once finished, the reader answers end without reading.
    for (int i = 0; i < 2 && ended; ++i) {
      RelayMessage again = co_await reader.next_message();
      if (!std::holds_alternative<RelayMessage::End>(again.value)) ended = false;
    }
  };
  asio::io_context io;
  asio::co_spawn(io, read(), asio::detached);
  io.run();
  if (!ended) return got.size() > most ? "more answers than the stream has frames" : "no end after the last answer";
  if (!reader.finished()) return "an ended reader not finished";

  const std::vector<std::string> want = read_plainly(stream, end);
  if (got.size() != want.size()) return fmt::format("{} answers, the stream has {}", got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) return fmt::format("answer {} differs from the stream's", i);
  }
  return check_written(written);
}

}  // namespace vq_fuzz
