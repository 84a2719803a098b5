/*
 * Follows the frames through a byte stream cut at arbitrary points: payload is skipped by its
 * length, header bytes are gathered in a small buffer, and a complete header is judged at once.
 * All of that state outlives a call, so a header or payload may span several feeds.
 */
#include "core/bridge/relay/ws/message_frames.hpp"

#include <algorithm>

#include "core/bridge/relay/ws/socket.hpp"

namespace desktop_core::bridge::relay::ws {

std::size_t MessageFrames::header_size() const {
  if (header_at_ < 2) return 2;
  const std::uint8_t length = header_[1] & 0x7F;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  // At most 2 + 8 + 4 = 14 bytes, the size of `header_`.
  return 2 + extended + ((header_[1] & 0x80) != 0 ? 4 : 0);
}

bool MessageFrames::on_header() {
  const std::uint8_t opcode = header_[0] & 0x0F;
  const bool fin = (header_[0] & 0x80) != 0;
  if ((opcode == 0x1 || opcode == 0x2) && !in_message_) {
    in_message_ = true;
    frames_ = 0;
  }
  // A continuation outside a message counts for nothing: Beast refuses it.
  if (in_message_) ++frames_;
  const bool over = in_message_ && frames_ > kMaxMessageFrames;
  // Cleared only after the count, so a final frame that is the 4097th still goes over; a control
  // frame has its fin bit set too but leaves the message open.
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
      // Big-endian: the bytes 0x01 0x00 give 256.
      for (std::size_t i = 0; i < (length == 126 ? 2u : 8u); ++i) payload_ = payload_ << 8 | header_[2 + i];
    }
    header_at_ = 0;
    // A header begun in an earlier feed answers 0, since its first bytes were passed up already.
    if (on_header()) return header_start;
  }
  return bytes.size();
}

}  // namespace desktop_core::bridge::relay::ws
