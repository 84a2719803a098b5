// The frame decoder fed a stream in chunks against a plain decoding of the whole stream: the same frames, the
// same first error (latched), the same bytes held at the end; every frame rebuilt by the builder gives back its
// bytes.

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/ipc/frame.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace frame = desktop_core::ipc::frame;
using desktop_core::ipc::lifecycle::DeathReason;

struct Decoding {
  std::vector<frame::Frame> frames;
  std::optional<DeathReason> error;
  std::size_t pending = 0;  // bytes of an unfinished frame at the end; 0 after an error
};

// The format read straight from its description, the whole stream at once.
Decoding decode_whole(std::string_view s) {
  Decoding out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t left = s.size() - at;
    if (left < 4) {
      out.pending = left;
      return out;
    }
    const std::uint32_t length = frame::read_u32(s.data() + at);
    if (length < frame::kMinLength || length > frame::kMaxLength) {
      out.error = DeathReason::length_out_of_range;
      return out;
    }
    if (left < frame::kHeaderSize) {
      out.pending = left;
      return out;
    }
    const std::uint32_t channel = frame::read_u32(s.data() + at + 4);
    const auto kind = static_cast<std::uint8_t>(s[at + 8]);
    if ((kind == 2 || kind == 3) && channel == frame::kControlChannel) {
      out.error = DeathReason::kind_not_allowed;
    } else if (kind == 3 && length != frame::kMinLength) {
      out.error = DeathReason::close_with_payload;
    } else if (kind < 1 || kind > 3) {
      out.error = DeathReason::unknown_kind;
    }
    if (out.error) return out;
    if (left < 4 + std::size_t{length}) {
      out.pending = left;
      return out;
    }
    out.frames.push_back(frame::Frame{std::string(s.substr(at + frame::kHeaderSize, length - frame::kMinLength)),
                                      channel, kind});
    at += 4 + std::size_t{length};
  }
}

std::string_view reason_name(const std::optional<DeathReason>& reason) {
  return reason ? desktop_core::ipc::lifecycle::as_str(*reason) : "none";
}

}  // namespace

Broken frame_decoder(std::string_view input) {
  // [count][count chunk sizes][stream]: the sizes are used in turn until the stream is fed (a size of 0 pushes
  // nothing); bit 3 of count writes payload bytes through payload_room() and commit() instead of push().
  if (input.empty()) return std::nullopt;
  const auto head = static_cast<unsigned char>(input[0]);
  const std::size_t count = std::min<std::size_t>(head & 7, input.size() - 1);
  const bool through_room = (head & 8) != 0;
  std::string_view sizes = input.substr(1, count);
  if (sizes.find_first_not_of('\0') == std::string_view::npos) sizes = {};  // only empty pushes never end
  const std::string_view stream = input.substr(1 + count);

  const Decoding want = decode_whole(stream);

  frame::FrameDecoder decoder;
  Decoding got;
  auto take = [&](frame::PushResult result) -> Broken {
    if (got.error && !result.frames.empty()) return "frames given out after the error";
    got.frames.insert(got.frames.end(), std::make_move_iterator(result.frames.begin()),
                      std::make_move_iterator(result.frames.end()));
    if (result.error) {
      if (got.error && *got.error != *result.error) return "the latched error changed";
      got.error = result.error;
    } else if (got.error) {
      return "a push after the error answered no error";
    }
    return std::nullopt;
  };
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < stream.size()) {
    std::size_t n = stream.size() - at;
    if (!sizes.empty()) n = std::min<std::size_t>(n, static_cast<unsigned char>(sizes[turn++ % sizes.size()]));
    std::string_view chunk = stream.substr(at, n);
    at += n;
    if (through_room) {
      const std::span<char> room = decoder.payload_room();
      const std::size_t direct = std::min(room.size(), chunk.size());
      if (direct > 0) {
        std::memcpy(room.data(), chunk.data(), direct);
        if (auto broken = take(decoder.commit(direct))) return broken;
        chunk.remove_prefix(direct);
      }
    }
    if (auto broken = take(decoder.push(chunk))) return broken;
  }
  if (got.error) {
    if (auto broken = take(decoder.push(std::string_view("\0\0\0\5", 4)))) return broken;
  }

  if (got.frames.size() != want.frames.size()) {
    return fmt::format("{} frames decoded, {} in the stream", got.frames.size(), want.frames.size());
  }
  for (std::size_t i = 0; i < want.frames.size(); ++i) {
    if (!(got.frames[i] == want.frames[i])) return fmt::format("frame {} differs from the stream's", i);
  }
  if (got.error != want.error) {
    return fmt::format("error {}, the stream's is {}", reason_name(got.error), reason_name(want.error));
  }
  if (decoder.error() != want.error) return "error() differs from the error answered";
  if (decoder.pending() != want.pending) {
    return fmt::format("{} bytes pending, the stream leaves {}", decoder.pending(), want.pending);
  }

  std::string rebuilt;
  for (const frame::Frame& f : want.frames) {
    auto bytes = frame::encode_frame(f.channel, f.kind, f.payload);
    if (!bytes) return "a decoded frame could not be built again";
    rebuilt += *bytes;
  }
  if (rebuilt != stream.substr(0, rebuilt.size())) return "a frame built again differs from its bytes";
  return std::nullopt;
}

}  // namespace vq_fuzz
