#pragma once

// The relay's open WebSocket, split into a writer half and a reader half that share one stream, and what their
// operations answer. The stream is Beast's WebSocket client over a byte transport (TLS in the program): messages
// and frames of at most 159991 bytes, no extension, every message written out at once in one frame, no pings of
// its own; pings are answered and closes echoed by Beast.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace desktop_core::bridge::relay::ws {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxMessage = 159991;
inline constexpr std::size_t kMaxFrame = 159991;
// The frames one message may take, from its first data frame to its final one, control frames read in between
// included. Empty continuations add nothing to the message's bytes, so without this bound a server could keep
// one message open for ever and the reader would read without delivering anything. The speech service sends a
// message in one frame; 4096 leaves room for any honest fragmentation (159991 bytes in 40-byte pieces). Beast
// skips empty continuations inside its own read, so the count is the relay's own (message_frames.hpp).
inline constexpr std::size_t kMaxMessageFrames = 4096;

// The close codes by their number (RFC 6455 section 7.4); any other number is passed on as it came.
namespace close_code {
inline constexpr std::uint16_t normal = 1000, going_away = 1001, protocol_error = 1002, unsupported = 1003,
                               no_status = 1005, abnormal = 1006, invalid_payload = 1007, policy = 1008,
                               too_big = 1009, extension = 1010, internal_error = 1011, restart = 1012,
                               try_again = 1013, tls = 1015;
}

enum class SocketFailure : std::uint8_t {
  reset = 0,      // the stream ended in a read, or before a closing handshake
  too_large = 1,  // a message or frame over 159991 bytes
  protocol = 2,   // any other protocol fault, text that is not UTF-8, a message of more than 4096 frames
  transport = 3,  // any other I/O error (a connection reset by the network), the stream closed already
};

// What a transport read or write ended with.
enum class TransportError : std::uint8_t {
  end,     // the peer ended the stream (with or without TLS's own close)
  reset,   // the connection was reset
  closed,  // this side closed it
  other,
};

// The byte stream under the socket. One read and one write may run at once; never two of a kind. Cut through the
// awaiting coroutine's cancellation slot.
class Transport {
 public:
  virtual ~Transport() = default;
  // Some bytes (at least one) into `into`; the count or why none.
  virtual asio::awaitable<std::pair<std::size_t, std::optional<TransportError>>> read_some(
      std::span<std::uint8_t> into) = 0;
  // All of `bytes`.
  virtual asio::awaitable<std::optional<TransportError>> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Ends every operation; idempotent.
  virtual void shut() = 0;
};

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
  friend bool operator==(const CloseFrame&, const CloseFrame&) = default;
};

struct RelayMessage {
  struct Text { std::string bytes; };
  struct Binary { std::vector<std::uint8_t> bytes; };
  struct Close { std::optional<CloseFrame> frame; };  // none: a close frame without a status
  struct End {};
  struct Failed { SocketFailure failure; };
  std::variant<Text, Binary, Close, End, Failed> value;
};

// The shared stream; internal to the halves.
class RelayStream;

class RelayWriter {
 public:
  enum class Sent : std::uint8_t { sent };
  // The writer, handed back, and what came of the send.
  struct SendOutcome;

  explicit RelayWriter(std::shared_ptr<RelayStream> stream) : stream_(std::move(stream)) {}

  // One binary message of `bytes` (taken over, not copied), written out at once.
  static asio::awaitable<SendOutcome> send_binary(RelayWriter writer, std::vector<std::uint8_t> bytes);
  // A close frame without status, flushed; the peer's answer is not awaited (the reader takes it). True when it
  // went out, or the stream was closing or had ended already; false when the transport was reset or failed
  // otherwise.
  static asio::awaitable<bool> close(RelayWriter writer);

 private:
  std::shared_ptr<RelayStream> stream_;
};

struct RelayWriter::SendOutcome {
  RelayWriter writer;
  std::optional<SocketFailure> failure;  // none: sent
};

class RelayReader {
 public:
  explicit RelayReader(std::shared_ptr<RelayStream> stream) : stream_(std::move(stream)) {}

  // The next text, binary or close message (pings and pongs are answered or dropped inside), the end, or the
  // failure; end at once, without reading, once the reader has finished.
  asio::awaitable<RelayMessage> next_message();
  // Reads and drops everything to the end of the stream or its failure.
  asio::awaitable<void> drain();
  bool finished() const { return finished_; }

 private:
  std::shared_ptr<RelayStream> stream_;
  bool finished_ = false;
};

// The halves over `transport`, whose upgrade answer has been read; `leftover` holds bytes read past its head.
std::pair<RelayWriter, RelayReader> open_halves(std::unique_ptr<Transport> transport,
                                                std::vector<std::uint8_t> leftover);

}  // namespace desktop_core::bridge::relay::ws
