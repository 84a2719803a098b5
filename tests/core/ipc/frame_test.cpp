#include "core/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include <string>
#include <vector>

#include "core/json/value.hpp"

namespace {

using desktop_core::ipc::frame::encode_frame;
using desktop_core::ipc::frame::encode_message;
using desktop_core::ipc::frame::check_value;
using desktop_core::ipc::frame::Frame;
using desktop_core::ipc::frame::kHeaderSize;
using desktop_core::ipc::frame::FrameDecoder;
using desktop_core::ipc::lifecycle::DeathReason;
namespace json = desktop_core::json;

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

struct DecodeCase {
  const char* name;
  std::string stream;
  std::vector<Frame> frames;
  std::optional<DeathReason> error;
  std::size_t pending;
};

TEST(FrameDecoder, EdgeTable) {
  const std::vector<DecodeCase> cases = {
      // The length is judged on its own 4 bytes, before the rest of the header arrives.
      {"length 4", bytes({0, 0, 0, 4}), {}, DeathReason::length_out_of_range, 0},
      {"length 8388609", bytes({0, 0x80, 0, 1}), {}, DeathReason::length_out_of_range, 0},
      {"length 8388608 is valid", bytes({0, 0x80, 0, 0, 0, 0, 0, 1, 2}), {}, std::nullopt, 9},
      {"length 5, close on channel 7", bytes({0, 0, 0, 5, 0, 0, 0, 7, 3}), {Frame{"", 7, 3}}, std::nullopt, 0},
      {"close with a payload", bytes({0, 0, 0, 6, 0, 0, 0, 7, 3, 'x'}), {}, DeathReason::close_with_payload, 0},
      // Refused at the header, before its payload is read.
      {"data on channel 0", bytes({0, 0, 0, 6, 0, 0, 0, 0, 2}), {}, DeathReason::kind_not_allowed, 0},
      {"close on channel 0", bytes({0, 0, 0, 5, 0, 0, 0, 0, 3}), {}, DeathReason::kind_not_allowed, 0},
      {"kind 0", bytes({0, 0, 0, 5, 0, 0, 0, 9, 0}), {}, DeathReason::unknown_kind, 0},
      {"kind 4", bytes({0, 0, 0, 5, 0, 0, 0, 9, 4}), {}, DeathReason::unknown_kind, 0},
      {"message on a data channel", bytes({0, 0, 0, 7, 0, 0, 0, 9, 1, '{', '}'}), {Frame{"{}", 9, 1}}, std::nullopt,
       0},
      {"data frame, partial payload", bytes({0, 0, 0, 8, 0, 0, 1, 0, 2, 'a'}), {}, std::nullopt, 10},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    auto result = decoder.push(c.stream);
    EXPECT_EQ(result.frames, c.frames);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(decoder.pending(), c.pending);
  }
}

TEST(FrameDecoder, LargestFrameCompletes) {
  FrameDecoder decoder;
  std::string stream = bytes({0, 0x80, 0, 0, 0, 0, 0, 1, 2});
  stream.append(8388603, 'p');
  auto result = decoder.push(stream);
  ASSERT_FALSE(result.error);
  ASSERT_EQ(result.frames.size(), 1u);
  EXPECT_EQ(result.frames[0].payload.size(), 8388603u);
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(FrameDecoder, SplitAcrossPushesGivesTheSameFrames) {
  const std::string a = encode_frame(0, 1, "{\"type\":\"x\"}").value();
  const std::string b = encode_frame(3, 2, std::string("\0\1\2", 3)).value();
  const std::string c = encode_frame(3, 3, "").value();
  const std::string stream = a + b + c;
  const std::vector<Frame> expected = {{"{\"type\":\"x\"}", 0, 1}, {std::string("\0\1\2", 3), 3, 2}, {"", 3, 3}};

  // Two frames and 3 bytes of the third: the third waits, then completes.
  FrameDecoder decoder;
  auto first = decoder.push(stream.substr(0, a.size() + b.size() + 3));
  EXPECT_EQ(first.frames, std::vector<Frame>(expected.begin(), expected.begin() + 2));
  EXPECT_EQ(decoder.pending(), 3u);
  auto rest = decoder.push(stream.substr(a.size() + b.size() + 3));
  EXPECT_EQ(rest.frames, std::vector<Frame>{expected[2]});
  EXPECT_EQ(decoder.pending(), 0u);

  // Every split point, and byte by byte.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameDecoder d;
    auto x = d.push(stream.substr(0, cut));
    auto y = d.push(stream.substr(cut));
    x.frames.insert(x.frames.end(), y.frames.begin(), y.frames.end());
    EXPECT_EQ(x.frames, expected) << "cut at " << cut;
  }
  FrameDecoder single;
  std::vector<Frame> got;
  for (char ch : stream) {
    auto r = single.push(std::string_view(&ch, 1));
    got.insert(got.end(), r.frames.begin(), r.frames.end());
  }
  EXPECT_EQ(got, expected);
}

// Payloads around the short-string boundary and a long one, each behind another frame, pushed whole, split in
// small pieces, and read straight into the payload room.
TEST(FrameDecoder, PayloadSizesThroughPushAndPayloadRoom) {
  const std::string lead = encode_frame(0, 1, "{\"type\":\"lead\"}").value();
  for (std::size_t size : {1u, 15u, 16u, 20u, 29u, 30u, 31u, 70000u}) {
    std::string payload(size, 'q');
    payload.front() = 'a';
    payload.back() = 'z';
    const std::vector<Frame> expected = {{"{\"type\":\"lead\"}", 0, 1}, {payload, 5, 2}};
    const std::string stream = lead + encode_frame(5, 2, payload).value();

    FrameDecoder whole;
    EXPECT_EQ(whole.push(stream).frames, expected) << size;

    FrameDecoder pieces;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += 7) {
      auto r = pieces.push(std::string_view(stream).substr(at, 7));
      got.insert(got.end(), r.frames.begin(), r.frames.end());
    }
    EXPECT_EQ(got, expected) << size;

    // Header and the payload's first byte by push, the rest written into the room in two parts.
    if (size < 2) continue;
    FrameDecoder direct;
    const std::size_t head = lead.size() + kHeaderSize + 1;
    got = direct.push(std::string_view(stream).substr(0, head)).frames;
    std::span<char> room = direct.payload_room();
    ASSERT_EQ(room.size(), size - 1) << size;
    const std::string_view rest = std::string_view(stream).substr(head);
    const std::size_t part = rest.size() / 2;
    std::copy_n(rest.data(), part, room.data());
    EXPECT_TRUE(direct.commit(part).frames.empty()) << size;
    EXPECT_EQ(direct.pending(), kHeaderSize + 1 + part);
    room = direct.payload_room();
    ASSERT_EQ(room.size(), rest.size() - part);
    std::copy_n(rest.data() + part, rest.size() - part, room.data());
    auto last = direct.commit(rest.size() - part);
    got.insert(got.end(), last.frames.begin(), last.frames.end());
    EXPECT_EQ(got, expected) << size;
    EXPECT_EQ(direct.pending(), 0u);
    EXPECT_TRUE(direct.payload_room().empty());
  }
}

// A frame that lies whole in one push is handed out as a view of the pushed bytes; one that a push ends inside
// is gathered and held by the frame.
TEST(FrameDecoder, FramesWholeInAPushAreViewsAndSplitOnesAreHeld) {
  using desktop_core::ipc::frame::FrameSlice;
  const std::string a = encode_frame(0, 1, R"({"a":1})").value();
  const std::string b = encode_frame(3, 2, std::string(5000, 'b')).value();
  const std::string c = encode_frame(3, 3, "").value();
  const std::string stream = a + b + c;
  const std::size_t cut = a.size() + 100;
  FrameDecoder decoder;
  std::vector<FrameSlice> first;
  EXPECT_FALSE(decoder.push(std::string_view(stream).substr(0, cut), first));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].held);
  EXPECT_EQ(first[0].view.data(), stream.data() + kHeaderSize);
  EXPECT_EQ(first[0].payload(), R"({"a":1})");
  std::vector<FrameSlice> rest;
  EXPECT_FALSE(decoder.push(std::string_view(stream).substr(cut), rest));
  ASSERT_EQ(rest.size(), 2u);
  ASSERT_TRUE(rest[0].held);
  EXPECT_EQ(rest[0].payload(), std::string(5000, 'b'));
  EXPECT_EQ(rest[0].channel, 3u);
  EXPECT_EQ(rest[0].kind, 2u);
  EXPECT_FALSE(rest[1].held);
  EXPECT_EQ(rest[1].kind, 3u);
  EXPECT_EQ(rest[0].take_payload(), std::string(5000, 'b'));
  EXPECT_EQ(decoder.pending(), 0u);
}

TEST(FrameDecoder, GoodFrameThenBadHeaderLatchesTheError) {
  FrameDecoder decoder;
  auto result = decoder.push(encode_frame(7, 2, "ok").value() + bytes({0, 0, 0, 5, 0, 0, 0, 9, 4}));
  EXPECT_EQ(result.frames, (std::vector<Frame>{{"ok", 7, 2}}));
  EXPECT_EQ(result.error, DeathReason::unknown_kind);
  auto later = decoder.push(encode_frame(7, 2, "more").value());
  EXPECT_TRUE(later.frames.empty());
  EXPECT_EQ(later.error, DeathReason::unknown_kind);
  EXPECT_EQ(decoder.pending(), 0u);
}

// Message payloads handed back serve later message frames; what is kept stays within its bound, and a large
// payload is let go at once, so a burst of 8 MB messages leaves no 8 MB buffer behind.
TEST(FrameDecoder, RecycledPayloadsAreReusedWithinTheirBound) {
  using desktop_core::ipc::frame::kSpareBuffers;
  using desktop_core::ipc::frame::kSpareBytes;
  FrameDecoder decoder;
  // Pushed in two parts, so that the decoder gathers the payload (a frame whole in one push is a view).
  auto one = [&](std::uint32_t channel, std::uint8_t kind, const std::string& payload) {
    const std::string frame = encode_frame(channel, kind, payload).value();
    EXPECT_TRUE(decoder.push(std::string_view(frame).substr(0, kHeaderSize)).frames.empty());
    auto pushed = decoder.push(std::string_view(frame).substr(kHeaderSize));
    EXPECT_EQ(pushed.frames.size(), 1u);
    EXPECT_EQ(pushed.frames.at(0).payload, payload);
    return std::move(pushed.frames.at(0).payload);
  };

  std::string big = one(0, 1, std::string(1 << 20, 'm'));
  const char* memory = big.data();
  decoder.recycle(std::move(big));
  EXPECT_GE(decoder.spare_bytes(), 1u << 20);
  // A data payload is handed on, so it never takes the spare's memory.
  std::string data = one(4, 2, std::string(1000, 'd'));
  EXPECT_LT(data.capacity(), 1u << 20);
  // The next message fills the kept buffer.
  std::string small = one(0, 1, "{\"type\":\"small\"}");
  EXPECT_EQ(small.data(), memory);
  EXPECT_EQ(decoder.spare_bytes(), 0u);
  decoder.recycle(std::move(small));

  // A message above the bound is released, whatever is kept.
  const std::size_t kept = decoder.spare_bytes();
  decoder.recycle(one(0, 1, std::string(8000000, 'f')));
  EXPECT_EQ(decoder.spare_bytes(), kept);
  for (std::size_t i = 0; i < 3 * kSpareBuffers; ++i) {
    decoder.recycle(std::string(256 << 10, 'x'));
    EXPECT_LE(decoder.spare_bytes(), kSpareBytes);
  }
  EXPECT_GT(decoder.spare_bytes(), kSpareBytes / 2);
}

TEST(EncodeFrame, RefusalsAndHeader) {
  EXPECT_EQ(encode_frame(0, 2, "x").error(), DeathReason::kind_not_allowed);
  EXPECT_EQ(encode_frame(5, 3, "x").error(), DeathReason::close_with_payload);
  EXPECT_EQ(encode_frame(5, 3, "").value(), bytes({0, 0, 0, 5, 0, 0, 0, 5, 3}));
  EXPECT_EQ(encode_frame(0x01020304, 2, "ab").value(), bytes({0, 0, 0, 7, 1, 2, 3, 4, 2, 'a', 'b'}));
  EXPECT_EQ(encode_frame(1, 2, std::string(8388604, 'x')).error(), DeathReason::length_out_of_range);
  EXPECT_EQ(encode_frame(1, 2, std::string(8388603, 'x')).value().size(), 8388612u);
}

json::Value nested_arrays(int depth) {
  json::Value v = json::Array{};
  for (int i = 1; i < depth; ++i) v = json::Array{std::move(v)};
  return v;
}

TEST(EncodeMessage, LimitIsTheWholeFrame) {
  // A plain ASCII string whose JSON text, quotes included, takes exactly 8388603 bytes fits.
  auto fits = encode_message(0, json::Value(std::string(8388601, 'a')));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 8388612u);
  EXPECT_EQ(fits->substr(0, 9), bytes({0, 0x80, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(encode_message(0, json::Value(std::string(8388602, 'a'))).error(), DeathReason::length_out_of_range);
}

TEST(EncodeMessage, ChecksAndSerialises) {
  json::Object inner;
  inner.push_back("__proto__", 1);
  json::Object outer;
  outer.push_back("a", json::Object(inner));
  EXPECT_EQ(encode_message(0, json::Value(outer)).error(), DeathReason::ill_formed_key);
  EXPECT_EQ(encode_message(0, nested_arrays(65)).error(), DeathReason::too_deep);
  EXPECT_TRUE(encode_message(0, nested_arrays(64)).has_value());
  EXPECT_EQ(encode_message(0, json::Value(std::nan(""))).error(), DeathReason::invalid_json);

  // Members leave in byte order of their keys whatever order they were built in; escapes as the link wants.
  json::Object built;
  built.push_back("type", "host-hello");
  built.push_back("protocol", 1);
  built.push_back("mode", "run");
  EXPECT_EQ(encode_message(0, json::Value(built)).value(),
            bytes({0, 0, 0, 0x34, 0, 0, 0, 0, 1}) + R"({"mode":"run","protocol":1,"type":"host-hello"})");
  json::Object text;
  text.push_back("\xc3\xa9", std::string("q\"b\\\n\x01\xe2\x82\xac"));
  text.push_back("Z", 2.5);
  EXPECT_EQ(encode_message(9, json::Value(text)).value().substr(9),
            "{\"Z\":2.5,\"\xc3\xa9\":\"q\\\"b\\\\\\n\\u0001\xe2\x82\xac\"}");
}

json::Value array_of(std::size_t n) { return json::Array(n, json::Value(1)); }

json::Value object_of(std::size_t n, std::size_t key_size = 1) {
  json::Object o;
  for (std::size_t i = 0; i < n; ++i) o.push_back(std::string(key_size, 'a') + std::to_string(i + 100), nullptr);
  o.sort_by_key();
  return o;
}

TEST(CheckValue, MeasureTable) {
  json::Object one;
  one.push_back("a", array_of(5));
  struct Case {
    const char* name;
    json::Value value;
    std::uint64_t measure;
  } cases[] = {
      {"null", nullptr, 32},
      {"string", "abc", 35},
      {"empty array", json::Array{}, 32},
      {"array of 1", array_of(1), 32 + 128},
      {"array of 4", array_of(4), 32 + 128},
      {"array of 5", array_of(5), 32 + 256},
      {"array of 17", array_of(17), 32 + 32 * 32},
      {"key a with five numbers", json::Value(one), 921},
      {"object of 11", object_of(11), 32 + 632 + 11 * 4},
      // 12 entries: L = 3, 632 * 3 + 728 * 1.
      {"object of 12", object_of(12), 32 + 632 * 3 + 728 + 12 * 4},
      // 26 entries: L = 6, 632 * 6 + 728 * 2.
      {"object of 26", object_of(26), 32 + 632 * 6 + 728 * 2 + 26 * 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_value(c.value), c.measure);
  }
}

TEST(CheckValue, DepthCountsContainersOnly) {
  // A scalar at depth 65 inside the 64th container passes; a 65th container fails.
  json::Value v = json::Array{json::Value(1)};
  for (int i = 1; i < 64; ++i) v = json::Array{std::move(v)};
  EXPECT_TRUE(check_value(v).has_value());
  json::Object deep;
  deep.push_back("k", nested_arrays(64));
  EXPECT_EQ(check_value(json::Value(deep)).error(), DeathReason::too_deep);
  EXPECT_EQ(check_value(json::Value(json::Array{json::Value(json::Object(std::move(deep)))})).error(),
            DeathReason::too_deep);
}

}  // namespace
