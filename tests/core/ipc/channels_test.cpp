/*
 * Drives the table of outgoing frames through its send calls, then takes frames one at a time and
 * compares their order. Payloads serve as tags, so a drained list reads as the order of writing.
 * Control, channel data and stream frames wait apart, count against separate byte budgets and
 * share the output by turns. Channel data becomes eligible only after its announcing control frame
 * has been taken. Closing a channel or releasing a stream stores a notifier, which fires once the
 * queued frames are gone and take_released has been called.
 */
#include "core/ipc/channels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ipc/frame.hpp"
#include "core/ipc/writer.hpp"

namespace {

using desktop_core::ipc::channels::Channels;
using desktop_core::ipc::channels::Notifier;
using desktop_core::ipc::frame::encode_frame;
using desktop_core::ipc::writer::SendCode;

// A message frame for `channel` whose payload names it, so the written order can be read back.
std::string msg(std::uint32_t channel, const std::string& tag) { return encode_frame(channel, 1, tag).value(); }
// Kind 2 marks channel data, beside kind 1 for messages and kind 3 for a close.
std::string data(std::uint32_t channel, const std::string& tag) { return encode_frame(channel, 2, tag).value(); }
std::string close_frame(std::uint32_t channel) { return encode_frame(channel, 3, "").value(); }

// Drains the table; answers each frame's payload, or "close N" for a close frame.
std::vector<std::string> drain(Channels& table) {
  std::vector<std::string> out;
  while (auto f = table.next_frame()) {
    // A frame starts with nine bytes of header: the length in bytes 0 to 3, the channel in bytes 4
    // to 7 and the kind in byte 8. The payload therefore begins at offset 9.
    if (static_cast<std::uint8_t>((*f)[8]) == 3) {
      out.push_back("close " + std::to_string(desktop_core::ipc::frame::read_u32(f->data() + 4)));
    } else {
      out.push_back(f->substr(9));
    }
  }
  return out;
}

// Opens channel c and brings it to announce state 2 (its announcing control message taken for writing).
void announce(Channels& table, std::uint32_t c) {
  table.open_channel(c);
  // A failed ASSERT returns from this helper only, so the calling test would carry on with an
  // unannounced channel.
  ASSERT_EQ(table.send_control_for_channel(msg(0, "grant " + std::to_string(c)), c), SendCode::queued);
  // Taking the grant is what announces the channel. The drain empties the whole table, so anything
  // a test queued earlier would be lost here.
  drain(table);
}

// Counts how often its notifier fires. The count is shared with the callback because tests declare
// the table before the flag, so the table, and any notifier still in it, is destroyed after the
// flag.
struct Flag {
  std::shared_ptr<int> fired = std::make_shared<int>(0);
  Notifier notifier() {
    return Notifier([f = fired] { ++*f; });
  }
};

TEST(ChannelsOrder, EightControlThenDataThenTheRest) {
  Channels table;
  announce(table, 4);
  // One data frame written gives the control credit back in full, as in a table that just woke.
  ASSERT_EQ(table.send_data(4, data(4, "warm")), SendCode::queued);
  ASSERT_EQ(drain(table), std::vector<std::string>{"warm"});
  for (int i = 0; i < 20; ++i) ASSERT_EQ(table.send_control(msg(0, "c" + std::to_string(i))), SendCode::queued);
  // D is queued behind twenty control frames yet leaves ninth, because waiting data gets a turn
  // after eight control frames in a row. With D gone no other data waits, so c8 to c19 follow
  // unbroken although they are more than eight.
  ASSERT_EQ(table.send_data(4, data(4, "D")), SendCode::queued);
  std::vector<std::string> expected;
  for (int i = 0; i < 8; ++i) expected.push_back("c" + std::to_string(i));
  expected.push_back("D");
  for (int i = 8; i < 20; ++i) expected.push_back("c" + std::to_string(i));
  EXPECT_EQ(drain(table), expected);
}

TEST(ChannelsOrder, DataSourcesTakeTurnsWithStreamsAsOneSource) {
  for (bool streams : {false, true}) {
    SCOPED_TRACE(streams ? "with streams" : "without streams");
    Channels table;
    announce(table, 3);
    announce(table, 7);
    // Serve channel 3 once so the cursor stands at 3.
    ASSERT_EQ(table.send_data(3, data(3, "3-0")), SendCode::queued);
    ASSERT_EQ(drain(table), std::vector<std::string>{"3-0"});
    for (int i = 1; i <= 2; ++i) {
      ASSERT_EQ(table.send_data(3, data(3, "3-" + std::to_string(i))), SendCode::queued);
      ASSERT_EQ(table.send_data(7, data(7, "7-" + std::to_string(i))), SendCode::queued);
      if (streams) {
        // The two frames belong to different streams, a and b. If each stream were a source of its
        // own, s1 and s2 would both leave in the first round.
        ASSERT_EQ(table.send_stream_frame(i == 1 ? "a" : "b", msg(0, "s" + std::to_string(i))), SendCode::queued);
      }
    }
    // With the cursor at 3 the next turn goes to channel 7, then to the streams together, then
    // back to 3. Each source gives one frame a turn, so the second round repeats the same order.
    const std::vector<std::string> expected =
        streams ? std::vector<std::string>{"7-1", "s1", "3-1", "7-2", "s2", "3-2"}
                : std::vector<std::string>{"7-1", "3-1", "7-2", "3-2"};
    EXPECT_EQ(drain(table), expected);
  }
}

TEST(ChannelsOrder, DataWaitsForItsAnnouncement) {
  Channels table;
  table.open_channel(5);
  ASSERT_EQ(table.send_data(5, data(5, "early")), SendCode::queued);
  // The send was accepted although nothing may be written yet; an empty drain leaves the frame
  // waiting in the table.
  EXPECT_TRUE(drain(table).empty());
  ASSERT_EQ(table.send_control_for_channel(msg(0, "grant"), 5), SendCode::queued);
  EXPECT_EQ(drain(table), (std::vector<std::string>{"grant", "early"}));
}

// The channels cover distinct states: 2 is announced and already has its terminal, 6 is open but
// unannounced, and 9 was never opened.
TEST(ChannelsRefusals, CodeTable) {
  Channels table;
  announce(table, 2);
  table.open_channel(6);  // state 0
  ASSERT_EQ(table.set_channel_terminal(2, msg(2, "end")), SendCode::queued);
  std::string bad_length = msg(0, "x");
  // Spoils one byte of the length field, which then no longer matches the ten bytes of the frame.
  bad_length[3] = 0x7f;
  std::string kind4 = msg(0, "x"), kind2 = msg(0, "x");
  kind4[8] = 4;
  kind2[8] = 2;
  // One byte more than the largest control frame accepted in the budget test, 8388612 bytes.
  const std::string huge(8388613, 'x');
  // The calls run in order while the array is filled, and the loop afterwards only compares. Sizes
  // are the payload plus nine: 159992 gives 160001, 1016 gives 1025, and 1048568 gives 1048577,
  // each one over its limit. The oversized and wrong-kind terminals for channel 6 show that the
  // frame is checked before the missing announcement is.
  struct Case {
    const char* name;
    SendCode got;
    SendCode want;
  } cases[] = {
      {"control over the frame limit", table.send_control(huge), SendCode::too_large},
      {"control shorter than a header", table.send_control("\0\0\0\5"), SendCode::length_out_of_range},
      {"control with a wrong length field", table.send_control(bad_length), SendCode::length_out_of_range},
      {"control naming channel 2", table.send_control(msg(2, "x")), SendCode::channel_out_of_range},
      {"control of kind 4", table.send_control(kind4), SendCode::unknown_kind},
      {"control of kind 2", table.send_control(kind2), SendCode::kind_not_allowed},
      {"control for an absent channel", table.send_control_for_channel(msg(0, "x"), 9), SendCode::no_such_channel},
      {"data on a channel never opened", table.send_data(9, data(9, "x")), SendCode::no_such_channel},
      {"data for another channel", table.send_data(6, data(2, "x")), SendCode::channel_out_of_range},
      {"close frame as data", table.send_data(6, close_frame(6)), SendCode::kind_not_allowed},
      {"data above 160000", table.send_data(6, data(6, std::string(159992, 'x'))), SendCode::too_large},
      {"data after the terminal", table.send_data(2, data(2, "x")), SendCode::no_such_channel},
      {"terminal before the announcement", table.set_channel_terminal(6, msg(6, "end")), SendCode::no_such_channel},
      {"second terminal", table.set_channel_terminal(2, msg(2, "again")), SendCode::no_such_channel},
      {"terminal of 1025 bytes", table.set_channel_terminal(6, msg(6, std::string(1016, 'x'))),
       SendCode::too_large},
      {"data terminal of kind 2", table.set_channel_terminal(6, data(6, "x")), SendCode::kind_not_allowed},
      {"stream frame above 1 MiB", table.send_stream_frame("r", msg(0, std::string(1048568, 'x'))),
       SendCode::too_large},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(ChannelsRefusals, BudgetsRefuseOnlyThatFrame) {
  Channels table;
  table.open_channel(1);
  const std::string big = data(1, std::string(79991, 'x'));  // 80000 bytes
  ASSERT_EQ(table.send_data(1, big), SendCode::queued);
  ASSERT_EQ(table.send_data(1, big), SendCode::queued);
  // Two frames of 80000 bytes fill the data budget exactly, so even ten more bytes are refused,
  // and the refused frame must not be counted.
  EXPECT_EQ(table.send_data(1, data(1, "y")), SendCode::over_budget);
  EXPECT_EQ(table.data_bytes(), 160000u);

  const std::string half = msg(0, std::string(524279, 's'));  // 524288 bytes
  ASSERT_EQ(table.send_stream_frame("r", half), SendCode::queued);
  ASSERT_EQ(table.send_stream_frame("r", half), SendCode::queued);
  EXPECT_EQ(table.send_stream_frame("r", msg(0, "y")), SendCode::over_budget);
  // The stream budget is held per stream: r is full at 2 x 524288 = 1048576 bytes, yet another
  // stream can still queue.
  EXPECT_EQ(table.send_stream_frame("other", msg(0, "y")), SendCode::queued);

  // A control frame that would pass 16 MiB is refused by itself; the table stays open for everything else.
  const std::string eight = msg(0, std::string(8388603, 'c'));
  ASSERT_EQ(table.send_control(eight), SendCode::queued);
  // This frame is 8388595 bytes, which with the 8388612 before it makes 16777207, nine short of 16
  // MiB.
  ASSERT_EQ(table.send_control(msg(0, std::string(8388586, 'c'))), SendCode::queued);
  EXPECT_EQ(table.control_bytes(), 16777207u);
  // Eleven bytes would reach 16777218 and are refused; the bare nine-byte header below lands
  // exactly on 16777216, so the limit itself is allowed.
  EXPECT_EQ(table.send_control(msg(0, "zz")), SendCode::over_budget);
  EXPECT_FALSE(table.closed());
  EXPECT_EQ(table.send_control(msg(0, "")), SendCode::queued);
  EXPECT_EQ(table.control_bytes(), 16777216u);
}

TEST(ChannelsClose, DrainsThenTerminalThenCloseFrame) {
  Channels table;
  announce(table, 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(table.send_data(3, data(3, "d" + std::to_string(i))), SendCode::queued);
  ASSERT_EQ(table.set_channel_terminal(3, msg(3, "end")), SendCode::queued);
  Flag flag;
  // Closing refuses new data at once but keeps what was queued: the three data frames, the
  // terminal and then a close frame made by the table.
  table.close_channel_notify(3, flag.notifier());
  EXPECT_EQ(table.send_data(3, data(3, "late")), SendCode::no_such_channel);
  std::vector<std::string> written;
  while (auto f = table.next_frame()) {
    // Holds even on the pass that has just taken the close frame, since the notifier waits for
    // take_released.
    EXPECT_EQ(*flag.fired, 0) << "fired before the close frame was taken";
    written.push_back(static_cast<std::uint8_t>((*f)[8]) == 3 ? "close" : f->substr(9));
    if (written.back() == "close") {
      EXPECT_EQ(*f, close_frame(3));
    }
  }
  EXPECT_EQ(written, (std::vector<std::string>{"d0", "d1", "d2", "end", "close"}));
  table.take_released();
  EXPECT_EQ(*flag.fired, 1);
  EXPECT_FALSE(table.has_channel(3));
  EXPECT_EQ(table.data_bytes(), 0u);
}

TEST(ChannelsClose, UnannouncedChannelVanishesAtOnce) {
  Channels table;
  table.open_channel(4);
  ASSERT_EQ(table.send_data(4, data(4, "x")), SendCode::queued);
  Flag flag;
  // The channel was never announced, so its queued data is dropped and no close frame is written.
  // The notifier needs no drain first, only take_released.
  table.close_channel_notify(4, flag.notifier());
  table.take_released();
  EXPECT_EQ(*flag.fired, 1);
  EXPECT_TRUE(drain(table).empty());
  EXPECT_EQ(table.data_bytes(), 0u);

  // close_all drops everything and fires every stored notifier; every later operation answers closed.
  announce(table, 5);
  // Both notifiers are stored behind a frame that is still queued, so without close_all they would
  // wait for a drain.
  Flag stream_flag, channel_flag;
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "s")), SendCode::queued);
  table.release_stream("r", stream_flag.notifier());
  ASSERT_EQ(table.send_data(5, data(5, "x")), SendCode::queued);
  table.close_channel_notify(5, channel_flag.notifier());
  ASSERT_EQ(table.send_control(msg(0, "c")), SendCode::queued);
  table.close_all();
  table.take_released();
  EXPECT_EQ(*stream_flag.fired, 1);
  EXPECT_EQ(*channel_flag.fired, 1);
  EXPECT_FALSE(table.next_frame());
  EXPECT_EQ(table.send_control(msg(0, "c")), SendCode::closed);
  // Stream q was never used, so the closed answer does not depend on earlier state.
  EXPECT_EQ(table.send_stream_terminal("q", msg(0, "t")), SendCode::closed);
}

TEST(ChannelsStreams, TerminalSupersedesWaitingFrames) {
  Channels table;
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "r1")), SendCode::queued);
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "r2")), SendCode::queued);
  ASSERT_EQ(table.send_stream_frame("q", msg(0, "q1")), SendCode::queued);
  // The terminal discards r1 and r2, which were still waiting, and leaves q1 alone. It takes its
  // place behind q1, which is why the drain gives q1 first.
  ASSERT_EQ(table.send_stream_terminal("r", msg(0, "r-end")), SendCode::queued);
  // A second terminal, or a frame after it, sends nothing.
  EXPECT_EQ(table.send_stream_terminal("r", msg(0, "r-end2")), SendCode::queued);
  EXPECT_EQ(table.send_stream_frame("r", msg(0, "r3")), SendCode::no_such_channel);
  Flag flag;
  table.release_stream("r", flag.notifier());
  table.take_released();
  // The terminal is still queued, so the release is not complete and take_released has nothing to
  // fire.
  EXPECT_EQ(*flag.fired, 0);
  EXPECT_EQ(drain(table), (std::vector<std::string>{"q1", "r-end"}));
  table.take_released();
  EXPECT_EQ(*flag.fired, 1);
  EXPECT_FALSE(table.has_stream("r"));
  EXPECT_EQ(table.stream_bytes(), 0u);
}

TEST(ChannelsStreams, RefusedTerminalKeepsWhatWasQueued) {
  Channels table;
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "r1")), SendCode::queued);
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "r2")), SendCode::queued);
  // Not a message frame, then too large: each refused with its code, without purging the stream.
  EXPECT_EQ(table.send_stream_terminal("r", "junk"), SendCode::length_out_of_range);
  // False although r1 and r2 are still queued, so has_stream does not report waiting frames. A
  // refused terminal must not leave the stream marked as ended.
  EXPECT_FALSE(table.has_stream("r"));
  // 1048572 bytes of payload make a frame of 1048581, above the 1048576 a stream may hold.
  EXPECT_EQ(table.send_stream_terminal("r", msg(0, std::string(1048572, 't'))), SendCode::too_large);
  EXPECT_EQ(drain(table), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(table.stream_bytes(), 0u);
  // A good terminal after a refusal still ends the stream.
  EXPECT_EQ(table.send_stream_terminal("r", msg(0, "r-end")), SendCode::queued);
  EXPECT_EQ(drain(table), (std::vector<std::string>{"r-end"}));
  EXPECT_FALSE(table.has_stream("r"));
}

TEST(ChannelsStreams, ReleasedStreamGoesWithItsLastFrame) {
  Channels table;
  Flag idle, busy;
  table.release_stream("idle", idle.notifier());  // nothing queued: released at once
  table.take_released();
  EXPECT_EQ(*idle.fired, 1);
  ASSERT_EQ(table.send_stream_frame("r", msg(0, "r1")), SendCode::queued);
  table.release_stream("r", busy.notifier());
  // Release closes the stream to new frames without a terminal, but r1 is still delivered, and
  // only then does the notifier fire.
  EXPECT_EQ(table.send_stream_frame("r", msg(0, "r2")), SendCode::no_such_channel);
  EXPECT_EQ(drain(table), std::vector<std::string>{"r1"});
  table.take_released();
  EXPECT_EQ(*busy.fired, 1);
  EXPECT_FALSE(table.has_stream("r"));
}

}  // namespace
