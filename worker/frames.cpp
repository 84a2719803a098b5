/*
 * Turns frames into bytes and back for the worker's link. The decoder accepts chunks cut at any
 * point: it gathers the header in header_, checks it, then fills frame_ until expected_ payload
 * bytes are in. Frames completed before a fault stay in the caller's vector, so they can still be
 * handled when push returns false.
 */
#include "worker/frames.hpp"

#include <algorithm>
#include <utility>

namespace velquarin_worker::frames {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xff));
  out.push_back(static_cast<char>((v >> 16) & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// Needs at least four bytes in b. The unsigned char casts keep a byte such as 0x80 from being
// sign-extended into the higher bits.
std::uint32_t get_u32(std::string_view b) {
  return (std::uint32_t{static_cast<unsigned char>(b[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(b[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(b[2])} << 8) | std::uint32_t{static_cast<unsigned char>(b[3])};
}

}  // namespace

std::string encode(std::uint32_t channel, std::uint8_t kind, std::string_view payload) {
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 5));
  put_u32(out, channel);
  out.push_back(static_cast<char>(kind));
  out.append(payload);
  return out;
}

// A non-empty error_ is what keeps the decoder failed, so why must not be empty. Dropping the
// partial state brings pending() to 0.
bool Decoder::fail(std::string why) {
  error_ = std::move(why);
  header_.clear();
  frame_ = Frame{};
  in_frame_ = false;
  return false;
}

bool Decoder::push(std::string_view chunk, std::vector<Frame>& out) {
  if (!error_.empty()) {
    return false;
  }
  while (!chunk.empty()) {
    if (!in_frame_) {
      // Stops first at 4 bytes, so a bad length is refused without waiting for the other five:
      // with 2 bytes held it wants 2, with 6 it wants 3.
      std::size_t want = (header_.size() < 4 ? 4 : kHeaderSize) - header_.size();
      std::size_t take = std::min(want, chunk.size());
      header_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (header_.size() == 4) {
        std::uint32_t length = get_u32(header_);
        if (length < kMinLength || length > kMaxLength) {
          return fail("length out of range: " + std::to_string(length));
        }
      }
      if (header_.size() < kHeaderSize) {
        continue;
      }
      std::uint32_t length = get_u32(header_);
      frame_.channel = get_u32(std::string_view(header_).substr(4));
      frame_.kind = static_cast<std::uint8_t>(header_[8]);
      header_.clear();
      if ((frame_.kind == kData || frame_.kind == kClose) && frame_.channel == 0) {
        return fail("data or close frame on the control channel");
      }
      if (frame_.kind == kClose && length != kMinLength) {
        return fail("close frame with a payload");
      }
      if (frame_.kind < kMessage || frame_.kind > kClose) {
        return fail("unknown frame kind " + std::to_string(frame_.kind));
      }
      expected_ = length - 5;
      frame_.payload.clear();
      frame_.payload.reserve(expected_);
      in_frame_ = true;
    }
    // With an empty payload, take is 0 and the frame completes at once, even if the chunk is used
    // up.
    std::size_t take = std::min(expected_ - frame_.payload.size(), chunk.size());
    frame_.payload.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (frame_.payload.size() == expected_) {
      out.push_back(std::move(frame_));
      frame_ = Frame{};
      in_frame_ = false;
    }
  }
  return true;
}

}  // namespace velquarin_worker::frames
