#pragma once

// The frame count of a message, read from the server's frame headers on their way up to Beast's WebSocket. Beast
// skips empty non-final frames inside its own read and delivers nothing for them, so a server could keep one
// message open for ever without the reader ever seeing a byte; the count fails the read once a message takes more
// than kMaxMessageFrames frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace desktop_core::bridge::relay::ws {

// A message counts from its first data frame to its final one, the control frames between them included.
class MessageFrames {
 public:
  // Reads the headers in `bytes`: how many of them stand before the header that takes a message over the bound
  // (all of them when none does). Call again only with the bytes that follow.
  std::size_t feed(std::span<const std::uint8_t> bytes);

 private:
  // Where a header's fields end: byte 2, then its extended length and its mask key.
  std::size_t header_size() const;
  // True when the header just read takes the message over the bound.
  bool on_header();

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_at_ = 0;  // bytes of the current header read so far
  std::uint64_t payload_ = 0;  // payload bytes of the current frame still to pass
  std::size_t frames_ = 0;     // frames of the message under way
  bool in_message_ = false;
};

}  // namespace desktop_core::bridge::relay::ws
