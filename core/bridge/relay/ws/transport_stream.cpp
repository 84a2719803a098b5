#include "core/bridge/relay/ws/transport_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/io_context.hpp>

#include "core/bridge/relay/ws/upgrade_answer.hpp"

namespace desktop_core::bridge::relay::ws {

namespace asio = boost::asio;

namespace {

class StreamCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "relay stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::end: return "the transport ended";
      case StreamError::reset: return "the transport was reset";
      case StreamError::closed: return "the transport was closed";
      case StreamError::other: return "the transport failed";
      case StreamError::frames_over: return "a message of too many frames";
      case StreamError::not_upgrade: return "no synchronous transfer outside the upgrade";
    }
    return "relay stream error";
  }
};

error_code code_of(TransportError error) {
  switch (error) {
    case TransportError::end: return StreamError::end;
    case TransportError::reset: return StreamError::reset;
    case TransportError::closed: return StreamError::closed;
    case TransportError::other: return StreamError::other;
  }
  return StreamError::other;
}

// Holds Beast's bookkeeping for every relay stream of the process; never run, since every operation completes
// on the executor of its caller.
asio::io_context& home_context() {
  static asio::io_context context(1);
  return context;
}

}  // namespace

const boost::system::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

std::size_t MessageFrames::header_size() const {
  if (header_at_ < 2) return 2;
  const std::uint8_t length = header_[1] & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((header_[1] & 0x80) != 0 ? 4 : 0);
}

bool MessageFrames::on_header() {
  const std::uint8_t opcode = header_[0] & 0x0F;
  const bool fin = (header_[0] & 0x80) != 0;
  if (opcode == 0x8) close_seen_ = true;
  if ((opcode == 0x1 || opcode == 0x2) && !in_message_) {
    in_message_ = true;
    frames_ = 0;
  }
  // A continuation outside a message counts for nothing: Beast refuses it.
  if (in_message_) ++frames_;
  const bool over = in_message_ && frames_ > kMaxMessageFrames;
  if (opcode <= 0x2 && fin) in_message_ = false;
  return over;
}

std::size_t MessageFrames::feed(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  std::size_t header_start = 0;  // where the header being read began in `bytes` (0 when in an earlier feed)
  while (at < bytes.size()) {
    if (payload_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_, bytes.size() - at));
      payload_ -= skip;
      at += skip;
      continue;
    }
    if (header_at_ == 0) header_start = at;
    header_[header_at_++] = bytes[at++];
    if (header_at_ < 2 || header_at_ < header_size()) continue;
    const std::uint8_t length = header_[1] & 0x7F;
    if (length < 126) {
      payload_ = length;
    } else {
      payload_ = 0;
      for (std::size_t i = 0; i < (length == 126 ? 2u : 8u); ++i) payload_ = payload_ << 8 | header_[2 + i];
    }
    header_at_ = 0;
    if (on_header()) return header_start;
  }
  return bytes.size();
}

TransportStream::TransportStream(std::unique_ptr<Transport> transport, std::vector<std::uint8_t> leftover)
    : home_(home_context().get_executor()), state_(std::make_shared<StreamState>(std::move(transport))) {
  state_->leftover = std::move(leftover);
}

void TransportStream::replay_switch(std::string_view key) {
  replay_ = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept_for(key) + "\r\n\r\n";
}

asio::awaitable<TransportStream::Result> TransportStream::read(std::shared_ptr<StreamState> state,
                                                               std::span<std::uint8_t> into) {
  if (state->over) co_return Result{StreamError::frames_over, 0};
  if (into.empty()) co_return Result{};
  std::size_t n = 0;
  if (state->leftover_at < state->leftover.size()) {
    n = std::min(into.size(), state->leftover.size() - state->leftover_at);
    std::memcpy(into.data(), state->leftover.data() + state->leftover_at, n);
    state->leftover_at += n;
    if (state->leftover_at == state->leftover.size()) std::vector<std::uint8_t>().swap(state->leftover);
  } else {
    auto [got, error] = co_await state->transport->read_some(into);
    if (got == 0) {
      const TransportError why = error.value_or(TransportError::other);
      if (!state->failed) state->failed = why;
      co_return Result{code_of(why), 0};
    }
    n = got;
  }
  const std::size_t kept = state->frames.feed(into.first(n));
  if (kept < n) {
    // The bytes before the header that went over are the frames before it; the next read fails.
    state->over = true;
    if (kept == 0) co_return Result{StreamError::frames_over, 0};
  }
  co_return Result{error_code{}, kept};
}

asio::awaitable<TransportStream::Result> TransportStream::write(std::shared_ptr<StreamState> state) {
  const std::size_t size = state->gathered.size();
  if (auto error = co_await state->transport->write_all(state->gathered)) {
    if (!state->failed) state->failed = *error;
    co_return Result{code_of(*error), 0};
  }
  co_return Result{error_code{}, size};
}

void beast_close_socket(TransportStream& stream) { stream.shut(); }

void teardown(boost::beast::role_type, TransportStream& stream, error_code& ec) {
  stream.shut();
  ec = {};
}

}  // namespace desktop_core::bridge::relay::ws
