#include "core/ipc/ordered_checks.hpp"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/io_context.hpp>

#include "core/rt/spawn.hpp"

namespace {

namespace ipc = desktop_core::ipc;
using ipc::lifecycle::DeathReason;
using ipc::reader::Inbox;
using ipc::reader::OrderedChecks;

ipc::frame::FrameSlice text_of(std::string text) {
  ipc::frame::FrameSlice slice;
  slice.held = std::move(text);
  slice.kind = 1;
  return slice;
}

// Three reads' segments (two messages each) checked in every order the jobs may finish them: the inbox takes them
// in stream order only, each segment once every one before it is queued; a refused message ends the line, with
// everything before it queued and nothing after it, whichever segment was checked first.
TEST(OrderedChecks, SegmentsAreQueuedInStreamOrderAndARefusalEndsTheLine) {
  struct Case {
    const char* name;
    std::array<int, 3> finish_order;
    int refused_at;  // index of the bad message among the six, or -1
    std::array<std::size_t, 3> queued_after;  // inbox size after each finish
  } cases[] = {
      {"in order", {0, 1, 2}, -1, {2, 4, 6}},
      {"last first", {2, 1, 0}, -1, {0, 0, 6}},
      {"middle first", {1, 0, 2}, -1, {0, 4, 6}},
      {"refused in the head, later ones checked first", {2, 1, 0}, 1, {0, 0, 1}},
      {"refused in the middle, checked last", {0, 2, 1}, 2, {2, 2, 2}},
      {"refused in the last, checked first", {2, 0, 1}, 5, {0, 2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbox = std::make_shared<Inbox>();
    OrderedChecks line(inbox);
    for (int s = 0; s < 3; ++s) {
      std::vector<ipc::frame::FrameSlice> texts;
      for (int m = 2 * s; m < 2 * s + 2; ++m) {
        texts.push_back(text_of(m == c.refused_at ? std::string(R"({"n":)") : R"({"n":)" + std::to_string(m) + "}"));
      }
      line.hand(texts, nullptr, 100);
      EXPECT_TRUE(texts.empty());
    }
    std::vector<OrderedChecks::Claim> claims;
    for (int s = 0; s < 3; ++s) claims.push_back(line.claim().value());  // the oldest unclaimed first
    for (int step = 0; step < 3; ++step) {
      const OrderedChecks::Claim& segment = claims[static_cast<std::size_t>(c.finish_order[step])];
      OrderedChecks::check(*segment);
      line.finish(segment);
      EXPECT_EQ(inbox->size(), c.queued_after[step]) << "after step " << step;
    }
    std::vector<std::string> spares;
    const OrderedChecks::State state = line.state(spares);
    if (c.refused_at < 0) {
      EXPECT_FALSE(state.refused);
      EXPECT_FALSE(state.pending);
      EXPECT_EQ(state.unchecked, 0u);
    } else {
      EXPECT_EQ(state.refused, DeathReason::invalid_json);
      EXPECT_EQ(state.pending, c.refused_at < 4);  // the segments after the refused one are never queued
    }
    EXPECT_FALSE(line.claim());
    // The queued messages are those before the refusal, in stream order.
    std::uint64_t expect = 0;
    while (inbox->size() != 0) {
      boost::asio::io_context ctx;
      auto one = desktop_core::rt::spawn(ctx.get_executor(), inbox->recv_one(),
                                         desktop_core::rt::PanicNote{"ipc_test", "consumer panicked"});
      ctx.run();
      auto got = one.take();
      ASSERT_TRUE(got && got->has_value() && got->value().has_value());
      EXPECT_EQ(*got->value()->find("n")->if_u64(), expect++);
    }
  }
}

// A text checked away from the inbox against the whole budget answers, once queued, what push gives with the room
// of that moment: on an empty inbox and on one with 12 MiB queued.
TEST(OrderedChecks, CheckedAwayTheRoomIsAppliedWhenQueued) {
  std::string many = "[";
  for (int i = 0; i < 40000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]";
  std::string objects = "[";  // about 6.6 MB of estimate in 30 KB of text
  for (int i = 0; i < 10000; ++i) objects += i == 0 ? "{}" : ",{}";
  objects += "]";
  const std::string five_mib = "\"" + std::string(5 << 20, 'm') + "\"";
  const std::string four_mib = "\"" + std::string(4 << 20, 'm') + "\"";
  const std::string texts[] = {R"({"n":1})", "{", "[1e400]", many, "[1,}" + std::string(30000, '{'), objects, five_mib};
  for (int filled : {0, 3}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(testing::Message() << filled << " x 4 MiB queued, text " << text.substr(0, 12));
      Inbox pushed;
      Inbox checked;
      for (int i = 0; i < filled; ++i) {
        ASSERT_EQ(pushed.push(four_mib), std::nullopt);
        ASSERT_EQ(checked.push(four_mib), std::nullopt);
      }
      const auto expected = pushed.push(text);
      EXPECT_EQ(checked.push_checked(text, ipc::reader::parse_control(text, ipc::reader::kInboxBudget)), expected);
      EXPECT_EQ(checked.size(), pushed.size());
    }
  }
}

}  // namespace
