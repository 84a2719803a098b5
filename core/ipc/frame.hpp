#pragma once

// The worker link's wire format: [length u32 BE = 5 + payload][channel u32 BE][kind u8][payload], the
// incremental decoder for the worker's output, and the two frame builders of the host.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/lifecycle.hpp"

namespace desktop_core::json {
class Value;
}

namespace desktop_core::ipc::frame {

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr std::uint32_t kMinLength = 5;
inline constexpr std::uint32_t kMaxLength = 8388608;  // 0x800000
inline constexpr std::size_t kMaxPayload = kMaxLength - 5;         // 8388603
inline constexpr std::size_t kMaxFrameSize = kMaxLength + 4;       // 8388612, header included
inline constexpr std::uint32_t kControlChannel = 0;
// The most that a decoder keeps of handed-back message payloads for reuse, in capacity and in buffers.
inline constexpr std::size_t kSpareBytes = 2u << 20;
inline constexpr std::size_t kSpareBuffers = 16;

enum class FrameKind : std::uint8_t { message = 1, data = 2, close = 3 };

// A decoded inbound frame. Byte strings are held in std::string; the payload of a message is UTF-8 JSON text,
// that of a data frame opaque bytes.
struct Frame {
  std::string payload;
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A decoded frame as the reader takes it: a payload that lay whole in the bytes pushed is a view of them (no
// copy; valid for as long as those bytes are), else the decoder gathered it into `held`.
struct FrameSlice {
  std::string_view view;
  std::optional<std::string> held;
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;

  std::string_view payload() const { return held ? std::string_view(*held) : view; }
  // The payload as a string of its own (a view is copied).
  std::string take_payload() { return held ? std::move(*held) : std::string(view); }
};

struct PushResult {
  std::vector<Frame> frames;  // complete frames in arrival order, also those before an error
  std::optional<lifecycle::DeathReason> error;
};

// Splits a byte stream into frames. The first error is latched: the rest of the stream is never decoded.
// Not thread-safe; one decoder belongs to one reader.
class FrameDecoder {
 public:
  PushResult push(std::string_view chunk);
  // As push(chunk), appending the complete frames to `frames` (whose memory the caller reuses), each frame that
  // lies whole in `chunk` as a view of it; answers the latched error.
  std::optional<lifecycle::DeathReason> push(std::string_view chunk, std::vector<FrameSlice>& frames);
  // The rest of the current frame's payload, for bytes read straight into it (a long payload then skips the
  // copy from a read buffer); empty between payloads. Bytes written there are taken by commit().
  std::span<char> payload_room();
  // Takes the first `n` bytes written into payload_room() as the next bytes of the stream.
  PushResult commit(std::size_t n);
  void commit(std::size_t n, std::vector<FrameSlice>& frames);
  // Bytes held for an incomplete frame; 0 means the stream stands at a frame boundary.
  std::size_t pending() const;
  std::optional<lifecycle::DeathReason> error() const { return error_; }

  // Takes back the payload of a message frame whose text has been read, so that a later message frame fills
  // the same memory instead of fresh pages. Kept within kSpareBytes and kSpareBuffers; a larger payload is
  // released at once, so a burst of large messages leaves nothing large behind. Data payloads are never
  // drawn from the spares: they are handed on and must not hold more than their size.
  void recycle(std::string payload);
  // The capacity kept for reuse.
  std::size_t spare_bytes() const { return spare_bytes_; }

 private:
  // Starts the frame whose header is in header_: answers false (error_ set) when the header is refused.
  bool header_complete(std::vector<FrameSlice>& out);
  void payload_taken(std::vector<FrameSlice>& out);
  std::string take_spare();

  unsigned char header_[kHeaderSize] = {};
  std::size_t header_count_ = 0;
  bool in_frame_ = false;
  std::size_t expected_ = 0;
  std::size_t filled_ = 0;  // payload bytes received; current_.payload is sized to expected_ up front
  Frame current_;
  std::optional<lifecycle::DeathReason> error_;
  std::vector<std::string> spares_;
  std::size_t spare_bytes_ = 0;  // the capacity of spares_
};

// Reads the big-endian u32 at `bytes` (which must hold 4 bytes).
std::uint32_t read_u32(const char* bytes);

// A byte buffer with a cap on its total size. A write that would pass the cap leaves the buffer unchanged and
// sets the overflow flag, which tells an over-long message apart from other serialiser failures.
class FrameWriter {
 public:
  enum class Error : std::uint8_t { over_limit };
  static std::string_view display(Error) { return "frame payload over the limit"; }

  // `buffer` must outlive the writer.
  FrameWriter(std::string& buffer, std::size_t cap) : buffer_(buffer), cap_(cap) {}

  std::expected<void, Error> write(std::string_view bytes) {
    if (bytes.size() > cap_ || buffer_.size() > cap_ - bytes.size()) {
      overflowed_ = true;
      return std::unexpected(Error::over_limit);
    }
    buffer_.append(bytes);
    return {};
  }
  bool overflowed() const { return overflowed_; }
  std::size_t size() const { return buffer_.size(); }

 private:
  std::string& buffer_;
  std::size_t cap_;
  bool overflowed_ = false;
};

// A message frame (kind 1) holding the compact JSON text of `value`, members in byte order of their keys.
// Refusals: ill_formed_key (a "__proto__" key), too_deep (more than 64 nested containers), length_out_of_range
// (the payload would pass 8388603 bytes), invalid_json (any other serialiser failure).
std::expected<std::string, lifecycle::DeathReason> encode_message(std::uint32_t channel, const json::Value& value);

// A frame from a raw payload. Refusals: length_out_of_range (payload above 8388603 bytes), kind_not_allowed
// (a kind other than 1 on channel 0), close_with_payload (kind 3 with a payload). The kind byte is not checked
// against 1 to 3; the queues refuse unknown kinds.
std::expected<std::string, lifecycle::DeathReason> encode_frame(std::uint32_t channel, std::uint8_t kind,
                                                                std::string_view payload);

// A message frame on `channel` whose payload is `pieces` one after the other, in one allocation: for a fixed-shape
// message whose compact JSON text the caller puts together (members in byte order of their keys, valid UTF-8, far
// below the payload limit), byte for byte what encode_message makes of the same value.
std::string message_frame_of_text(std::uint32_t channel, std::initializer_list<std::string_view> pieces);

// Checks a value for the link (depth at most 64, no "__proto__" key) and answers its measure, the memory cost
// that the queues' byte budgets count (saturating). Refusals: ill_formed_key, too_deep.
std::expected<std::uint64_t, lifecycle::DeathReason> check_value(const json::Value& value);

}  // namespace desktop_core::ipc::frame
