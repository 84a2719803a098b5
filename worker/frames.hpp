#pragma once

// The worker's own frame codec. It is deliberately independent of the desktop core's codec so that a fault in one
// is caught by the other instead of cancelling itself out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin_worker::frames {

inline constexpr std::uint8_t kMessage = 1;
inline constexpr std::uint8_t kData = 2;
inline constexpr std::uint8_t kClose = 3;

inline constexpr std::uint32_t kMinLength = 5;
inline constexpr std::uint32_t kMaxLength = 0x800000;
inline constexpr std::size_t kHeaderSize = 9;

struct Frame {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  std::string payload;
};

// The 9-byte header (length = 5 + payload size, channel, kind, all big-endian) followed by the payload. No checks:
// the fault scenarios use it to build frames the host must refuse.
std::string encode(std::uint32_t channel, std::uint8_t kind, std::string_view payload);

// Incremental decoder of the host's frames. Once it has failed it stays failed and decodes nothing more.
class Decoder {
 public:
  // Appends the complete frames found in `chunk` to `out`. Returns false once the stream is malformed; error() then
  // names the fault.
  bool push(std::string_view chunk, std::vector<Frame>& out);
  const std::string& error() const { return error_; }
  // Bytes held for a frame that is not complete yet.
  std::size_t pending() const { return header_.size() + (in_frame_ ? frame_.payload.size() : 0); }

 private:
  bool fail(std::string why);

  std::string header_;
  bool in_frame_ = false;
  std::size_t expected_ = 0;
  Frame frame_;
  std::string error_;
};

}  // namespace velquarin_worker::frames
