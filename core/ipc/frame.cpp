/*
 * Turns a worker's byte stream into frames and builds the host's outgoing ones. Inbound bytes
 * enter through push, or are written straight into payload_room and then confirmed with commit;
 * both routes share the same partial-frame state and finish a gathered payload in payload_taken.
 * The first bad header latches error_, after which no more input is decoded. Outbound,
 * encode_message walks the value for depth, forbidden keys and member order before it serialises,
 * while encode_frame and message_frame_of_text wrap bytes that are already finished. The same walk
 * gives check_value its measure, with sums that saturate instead of wrapping.
 */
#include "core/ipc/frame.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::ipc::frame {

using lifecycle::DeathReason;

namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::string_view kProtoKey = "__proto__";
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above b, because a + b itself could wrap and then look small.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  // The zero test also guards the division.
  if (a != 0 && b > kSaturated / a) return kSaturated;
  return a * b;
}

void put_u32(char* out, std::uint32_t v) {
  out[0] = static_cast<char>(v >> 24);
  out[1] = static_cast<char>(v >> 16);
  out[2] = static_cast<char>(v >> 8);
  out[3] = static_cast<char>(v);
}

void put_header(char* out, std::uint32_t length, std::uint32_t channel, std::uint8_t kind) {
  put_u32(out, length);
  put_u32(out + 4, channel);
  out[8] = static_cast<char>(kind);
}

// Charges 32 per slot, with the slots rounded up to a power of two and at least 4: 3 elements cost
// 128, 5 elements take 8 slots and cost 256. Counts above 2^62 saturate before std::bit_ceil,
// whose result must fit the type.
std::uint64_t array_cost(std::uint64_t n) {
  if (n == 0) return 0;
  const std::uint64_t slots = n > (std::uint64_t{1} << 62) ? kSaturated : std::max<std::uint64_t>(4, std::bit_ceil(n));
  return sat_mul(32, slots);
}

// Up to 11 members cost a flat 632. Beyond that both divisions round up: 12 members give l = 3 and
// groups = 1, so 3 * 632 + 728 = 2624.
std::uint64_t object_cost(std::uint64_t n) {
  if (n == 0) return 0;
  if (n <= 11) return 632;
  const std::uint64_t l = n / 5 + (n % 5 != 0 ? 1 : 0);
  const std::uint64_t groups = l / 5 + (l % 5 != 0 ? 1 : 0);
  return sat_add(sat_mul(632, l), sat_mul(728, groups));
}

}  // namespace

std::uint32_t read_u32(const char* bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

// ---- decoder ----

namespace {

// The refusal of a complete header whose length is in range, if any.
std::optional<DeathReason> header_fault(std::uint32_t length, std::uint32_t channel, std::uint8_t kind) {
  // The order decides which reason is reported: a close frame on the control channel that also
  // carries a payload is kind_not_allowed, not close_with_payload.
  if ((kind == 2 || kind == 3) && channel == kControlChannel) return DeathReason::kind_not_allowed;
  if (kind == 3 && length != kMinLength) return DeathReason::close_with_payload;
  if (kind < 1 || kind > 3) return DeathReason::unknown_kind;
  return std::nullopt;
}

bool length_in_range(std::uint32_t length) { return length >= kMinLength && length <= kMaxLength; }

// take_payload copies a view and moves a held string, so the resulting frames no longer depend on
// the pushed chunk.
void as_frames(std::vector<FrameSlice>& slices, std::vector<Frame>& frames) {
  for (FrameSlice& s : slices) frames.push_back(Frame{s.take_payload(), s.channel, s.kind});
}

}  // namespace

PushResult FrameDecoder::push(std::string_view chunk) {
  PushResult result;
  std::vector<FrameSlice> slices;
  result.error = push(chunk, slices);
  as_frames(slices, result.frames);
  return result;
}

std::optional<DeathReason> FrameDecoder::push(std::string_view chunk, std::vector<FrameSlice>& frames) {
  if (error_) return error_;
  const char* data = chunk.data();
  std::size_t left = chunk.size();
  // Drops the partial frame along with latching the reason, so pending() answers 0 and
  // payload_room() is empty from then on. Frames already appended stay with the caller.
  auto fail = [&](DeathReason reason) {
    error_ = reason;
    header_count_ = 0;
    in_frame_ = false;
    filled_ = 0;
    current_ = Frame{};
    return reason;
  };
  while (left > 0) {
    if (in_frame_) {
      // At least one byte is taken here: in_frame_ is set only for a non-empty payload and cleared
      // as soon as it is full.
      const std::size_t take = std::min(left, expected_ - filled_);
      std::memcpy(current_.payload.data() + filled_, data, take);
      filled_ += take;
      data += take;
      left -= take;
      payload_taken(frames);
      continue;
    }
    if (header_count_ == 0 && left >= kHeaderSize) {
      // A whole header in the chunk is read where it lies, and a payload that lies whole behind it is handed out
      // as a view: most frames of a busy stream cost no copy.
      const std::uint32_t length = read_u32(data);
      // Must come before the subtraction of kMinLength below, which would wrap for a length under
      // 5.
      if (!length_in_range(length)) return fail(DeathReason::length_out_of_range);
      const std::uint32_t channel = read_u32(data + 4);
      const auto kind = static_cast<std::uint8_t>(data[8]);
      if (auto fault = header_fault(length, channel, kind)) return fail(*fault);
      const std::size_t size = length - kMinLength;
      // With length 15 the payload is 10 bytes, so 19 bytes must be present. If fewer are, nothing
      // has been consumed yet and the code below gathers the same header again into header_.
      if (left - kHeaderSize >= size) {
        frames.push_back(FrameSlice{std::string_view(data + kHeaderSize, size), std::nullopt, channel, kind});
        data += kHeaderSize + size;
        left -= kHeaderSize + size;
        continue;
      }
    }
    // The length is checked as soon as its 4 bytes are in, without waiting for the rest of the header.
    const std::size_t goal = header_count_ < 4 ? 4 : kHeaderSize;
    const std::size_t take = std::min(left, goal - header_count_);
    std::memcpy(header_ + header_count_, data, take);
    header_count_ += take;
    data += take;
    left -= take;
    // Reached once per gathered header: the next pass aims for 9 and takes at least one byte, so
    // the count never rests at 4.
    if (header_count_ == 4) {
      if (!length_in_range(read_u32(reinterpret_cast<const char*>(header_)))) {
        return fail(DeathReason::length_out_of_range);
      }
    } else if (header_count_ == kHeaderSize) {
      // header_complete only sets error_; fail then clears the partial state as well.
      if (!header_complete(frames)) return fail(*error_);
    }
  }
  return std::nullopt;
}

bool FrameDecoder::header_complete(std::vector<FrameSlice>& out) {
  const std::uint32_t length = read_u32(reinterpret_cast<const char*>(header_));
  const std::uint32_t channel = read_u32(reinterpret_cast<const char*>(header_ + 4));
  const std::uint8_t kind = header_[8];
  if (auto fault = header_fault(length, channel, kind)) {
    error_ = fault;
    return false;
  }
  current_ = Frame{};
  current_.channel = channel;
  current_.kind = kind;
  expected_ = length - kMinLength;
  // An empty payload is finished here, since no later byte belongs to it; waiting for
  // payload_taken would hold the frame back until more input came.
  if (expected_ == 0) {
    out.push_back(FrameSlice{{}, std::move(current_.payload), channel, kind});
    current_ = Frame{};
    header_count_ = 0;
    return true;
  }
  // expected_ has to be set by now, as take_spare picks a buffer by it.
  if (kind == 1 && expected_ <= kSpareBytes && !spares_.empty()) current_.payload = take_spare();
  // Sized at once without filling: every byte is written by the stream before the frame is given out.
  // (The size is answered from expected_, not from the callback's argument: this library's version may pass
  // the grown capacity there.)
  current_.payload.resize_and_overwrite(expected_, [want = expected_](char*, std::size_t) { return want; });
  // header_count_ stays at 9 while the payload fills, so pending() counts the header too;
  // payload_taken resets it.
  filled_ = 0;
  in_frame_ = true;
  return true;
}

// Does nothing until the payload is full, so it can be called after every partial fill.
void FrameDecoder::payload_taken(std::vector<FrameSlice>& out) {
  if (filled_ != expected_) return;
  out.push_back(FrameSlice{{}, std::move(current_.payload), current_.channel, current_.kind});
  current_ = Frame{};
  in_frame_ = false;
  header_count_ = 0;
  filled_ = 0;
}

// The span points into current_.payload, so it must not be used after a push or commit that
// completes the frame.
std::span<char> FrameDecoder::payload_room() {
  if (!in_frame_ || error_) return {};
  return {current_.payload.data() + filled_, expected_ - filled_};
}

PushResult FrameDecoder::commit(std::size_t n) {
  PushResult result;
  std::vector<FrameSlice> slices;
  commit(n, slices);
  as_frames(slices, result.frames);
  return result;
}

void FrameDecoder::commit(std::size_t n, std::vector<FrameSlice>& frames) {
  if (!in_frame_ || error_) return;
  // Moves the fill mark only; the bytes must already be in place. A count beyond the room is cut
  // to it.
  filled_ += std::min(n, expected_ - filled_);
  payload_taken(frames);
}

// Needs at least one spare, which header_complete checks; with none, the fallback would step
// before the beginning.
std::string FrameDecoder::take_spare() {
  // The first spare that holds the payload without growing, else the latest one.
  auto fit = std::find_if(spares_.begin(), spares_.end(),
                          [this](const std::string& s) { return s.capacity() >= expected_; });
  if (fit == spares_.end()) fit = spares_.end() - 1;
  // Subtracted before the move, which takes the capacity away from the stored string.
  spare_bytes_ -= fit->capacity();
  std::string out = std::move(*fit);
  spares_.erase(fit);
  return out;
}

void FrameDecoder::recycle(std::string payload) {
  const std::size_t capacity = payload.capacity();
  // spare_bytes_ never exceeds kSpareBytes, so the subtraction cannot wrap. With 1.5 MiB kept, a
  // buffer of 1 MiB is released instead of stored.
  if (capacity > kSpareBytes - spare_bytes_ || spares_.size() == kSpareBuffers) return;
  // A buffer within the short-string size holds no memory of its own.
  if (capacity <= std::string().capacity()) return;
  payload.clear();
  spare_bytes_ += capacity;
  spares_.push_back(std::move(payload));
}

std::size_t FrameDecoder::pending() const { return header_count_ + (in_frame_ ? filled_ : 0); }

// ---- builders ----

std::expected<std::string, DeathReason> encode_frame(std::uint32_t channel, std::uint8_t kind,
                                                     std::string_view payload) {
  // Checked first, so that the narrowing to 32 bits below loses nothing.
  if (payload.size() > kMaxPayload) return std::unexpected(DeathReason::length_out_of_range);
  if (kind != 1 && channel == kControlChannel) return std::unexpected(DeathReason::kind_not_allowed);
  if (kind == 3 && !payload.empty()) return std::unexpected(DeathReason::close_with_payload);
  std::string out(kHeaderSize + payload.size(), '\0');
  put_header(out.data(), static_cast<std::uint32_t>(payload.size() + kMinLength), channel, kind);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return out;
}

// Sums the sizes first to allocate once. Nothing is checked here, neither the size nor the text,
// so the limits are the caller's to keep.
std::string message_frame_of_text(std::uint32_t channel, std::initializer_list<std::string_view> pieces) {
  std::size_t payload = 0;
  for (const std::string_view piece : pieces) payload += piece.size();
  std::string out(kHeaderSize + payload, '\0');
  put_header(out.data(), static_cast<std::uint32_t>(payload + kMinLength), channel,
             static_cast<std::uint8_t>(FrameKind::message));
  char* at = out.data() + kHeaderSize;
  for (const std::string_view piece : pieces) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  }
  return out;
}

namespace {

// The value check, also telling (when `want_order`) whether every object already holds its members in byte order
// of their keys.
template <bool want_order>
std::expected<std::uint64_t, DeathReason> walk(const json::Value& value, bool& sorted) {
  // Walks depth first with an explicit stack instead of recursion. The levels point into `value`,
  // which must not change meanwhile. `sorted` is meaningful only when the walk succeeds, because a
  // refusal leaves the rest unvisited.
  sorted = true;
  struct Level {
    const json::Array* array;
    const json::Object* object;
    std::size_t index;
    std::size_t depth;
  };
  // Containers deeper than kMaxDepth are refused before they open a level, so the stack has a fixed size.
  std::array<Level, kMaxDepth + 1> levels;
  std::size_t top_count = 0;
  // The flat 32 is charged once, for the root. ["ab"] measures 32 + 128 + 2 = 162, and {"a":"xyz"}
  // measures 32 + 632 + 1 + 3 = 668.
  std::uint64_t measure = 32;

  // Adds the value's own cost and, for a container, opens its level. Answers false on too_deep.
  auto enter = [&](const json::Value& v, std::size_t depth) -> bool {
    switch (v.kind()) {
      case json::Kind::string:
        measure = sat_add(measure, v.if_string()->size());
        return true;
      case json::Kind::array: {
        // The root has depth 1, so 64 nested containers pass and a 65th is refused even when
        // empty.
        if (depth > kMaxDepth) return false;
        const json::Array& a = *v.if_array();
        measure = sat_add(measure, array_cost(a.size()));
        if (!a.empty()) levels[top_count++] = Level{&a, nullptr, 0, depth};
        return true;
      }
      case json::Kind::object: {
        if (depth > kMaxDepth) return false;
        const json::Object& o = *v.if_object();
        measure = sat_add(measure, object_cost(o.size()));
        if (!o.empty()) levels[top_count++] = Level{nullptr, &o, 0, depth};
        return true;
      }
      default:
        return true;
    }
  };

  if (!enter(value, 1)) return std::unexpected(DeathReason::too_deep);
  while (top_count != 0) {
    Level& top = levels[top_count - 1];
    const json::Value* child = nullptr;
    if (top.array != nullptr) {
      if (top.index == top.array->size()) {
        --top_count;
        continue;
      }
      // The index moves on before the child is entered, so the loop resumes behind it once the
      // child's level closes.
      child = &(*top.array)[top.index++];
    } else {
      if (top.index == top.object->size()) {
        --top_count;
        continue;
      }
      if constexpr (want_order) {
        // Comparing neighbours is enough for the whole object. Equal keys also count as unsorted,
        // and one failure in any object settles the answer for the entire value.
        if (top.index > 0 && sorted && !((*top.object)[top.index - 1].key < (*top.object)[top.index].key)) {
          sorted = false;
        }
      }
      const json::Member& member = (*top.object)[top.index++];
      // Tested before the member's value is entered, so a bad key is reported ahead of excess
      // depth beneath it.
      if (member.key == kProtoKey) return std::unexpected(DeathReason::ill_formed_key);
      measure = sat_add(measure, member.key.size());
      child = &member.value;
    }
    // `top` may dangle once enter() pushes; read the depth first.
    const std::size_t depth = top.depth + 1;
    if (!enter(*child, depth)) return std::unexpected(DeathReason::too_deep);
  }
  return measure;
}

}  // namespace

std::expected<std::uint64_t, DeathReason> check_value(const json::Value& value) {
  bool sorted = true;
  return walk<false>(value, sorted);
}

namespace {

// Lets the JSON writer write through the capped frame buffer.
struct CappedSink {
  FrameWriter& writer;
  // A refused write answers false and leaves the writer's overflow flag set, from which
  // encode_message picks its reason.
  bool write(std::string_view bytes) { return writer.write(bytes).has_value(); }
};

}  // namespace

std::expected<std::string, DeathReason> encode_message(std::uint32_t channel, const json::Value& value) {
  bool sorted = true;
  if (auto checked = walk<true>(value, sorted); !checked) return std::unexpected(checked.error());
  // Members go out in byte order of their keys; a value built in another order is written from a sorted copy.
  std::optional<json::Value> copy;
  if (!sorted) {
    // `value` is const, so sorting needs a copy; values already in order avoid that cost.
    copy.emplace(value);
    json::sort_members(*copy);
  }
  // Reserves the header's 9 bytes, filled in last because the length is known only after the text
  // is written. The writer's cap counts them too: 8388612 - 9 leaves exactly kMaxPayload.
  std::string out(kHeaderSize, '\0');
  FrameWriter writer(out, kMaxFrameSize);
  CappedSink sink{writer};
  if (auto written = json::write_compact(copy ? *copy : value, sink); !written) {
    return std::unexpected(writer.overflowed() ? DeathReason::length_out_of_range : DeathReason::invalid_json);
  }
  if (out.size() - kHeaderSize > kMaxPayload) return std::unexpected(DeathReason::length_out_of_range);
  // The length covers everything after its own 4 bytes: for {} the frame has 11 bytes and the
  // length is 7.
  put_header(out.data(), static_cast<std::uint32_t>(out.size() - 4), channel, 1);
  return out;
}

}  // namespace desktop_core::ipc::frame
