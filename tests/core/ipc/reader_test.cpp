/*
 * Drives the frame reader over an in-memory pipe and checks what it does with messages, data,
 * close frames, faults and the end of the stream. The first tests call the JSON check, the size
 * estimate, the two inboxes and the channel registry directly, with no reader running. The fixture
 * then starts a reader on shared cells, inboxes and a writer table; a test writes raw frames,
 * calls run() until no handler is ready, and reads the result from those same objects. Nothing
 * moves between calls to run(), and time passes only through advance(), so waits and time limits
 * can be tested to the millisecond.
 */
#include "core/ipc/reader.hpp"

#include <gtest/gtest.h>

#include "core/ipc/frame.hpp"
#include "core/rt/spawn.hpp"
#include "link_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_pipe.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
using ipc::frame::encode_frame;
using ipc::lifecycle::CloseReason;
using ipc::lifecycle::DeathReason;
using ipc::reader::ChannelInbox;
using ipc::reader::parse_control;
using namespace std::chrono_literals;

// Encodes a frame of kind 1, a message. The JSON text is not checked here, which lets tests send
// malformed messages such as "{" inside a well-formed frame.
std::string msg(std::uint32_t channel, std::string_view json_text) {
  return encode_frame(channel, 1, json_text).value();
}
// Encodes a frame of kind 2, raw channel bytes, which reach a channel's inbox as a data item
// without being parsed.
std::string data(std::uint32_t channel, std::string_view bytes) { return encode_frame(channel, 2, bytes).value(); }

// Each refusal has its own reason, and where a text has two faults the table fixes which one is
// reported: in "[1e400, }" the number comes before the stray brace, so the answer is
// ill_formed_number and not invalid_json. The pair of nested arrays pins the depth limit from both
// sides: 64 levels pass, 65 are too_deep.
TEST(ParseControl, ClassificationTable) {
  const std::string nested65 = std::string(65, '[') + std::string(65, ']');
  const std::string nested64 = std::string(64, '[') + std::string(64, ']');
  struct Case {
    const char* name;
    std::string text;
    // Empty when the text has to be accepted.
    std::optional<DeathReason> refusal;
  } cases[] = {
      {"number out of range", R"({"a":1e400})", DeathReason::ill_formed_number},
      {"out of range before a later syntax error", "[1e400, }", DeathReason::ill_formed_number},
      {"lone leading surrogate", R"(["\ud800"])", DeathReason::ill_formed_string},
      {"lone trailing surrogate", R"(["\udc00x"])", DeathReason::ill_formed_string},
      {"leading surrogate before a non-trailing escape", R"(["\ud800\u0041"])", DeathReason::ill_formed_string},
      {"paired surrogates", R"(["\ud83d\ude00"])", std::nullopt},
      {"__proto__ key", R"({"a":{"__proto__":1}})", DeathReason::ill_formed_key},
      {"65 nested arrays", nested65, DeathReason::too_deep},
      {"64 nested arrays", nested64, std::nullopt},
      {"invalid UTF-8 outside strings", "[1] \xff", DeathReason::invalid_utf8},
      {"invalid UTF-8 in a string", "[\"\xc3\x28\"]", DeathReason::invalid_utf8},
      {"trailing garbage", R"({"a":1} x)", DeathReason::invalid_json},
      {"trailing white space", "{\"a\":1} \t\r\n", std::nullopt},
      {"two values", "1 2", DeathReason::invalid_json},
      {"empty", "", DeathReason::invalid_json},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_control(c.text);
    if (c.refusal) {
      // An assertion and not an expectation, since error() on the next line may be read only when
      // there is no value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.refusal);
    } else {
      EXPECT_TRUE(got.has_value());
    }
  }
}

// Integers stay integers only while a double can hold them exactly. 9007199254740991 is 2^53 - 1
// and stays a u64; 9007199254740993 is 2^53 + 1, which has no double of its own and rounds to
// 9007199254740992. The negative one becomes a double as well.
TEST(ParseControl, WideIntegersBecomeDoublesAndMembersAreOrdered) {
  auto got = parse_control(R"({"z":9007199254740993,"m":9007199254740991,"a":-9007199254740993,"b":[1,2,3,4,5]})");
  ASSERT_TRUE(got.has_value());
  const json::Object& o = *got->value.if_object();
  ASSERT_EQ(o.size(), 4u);
  // The text gives the members as z, m, a, b; they are held sorted by key as a, b, m, z, so index
  // 0 is "a" and index 3 is "z".
  EXPECT_EQ(o[0].key, "a");
  EXPECT_EQ(o[3].key, "z");
  ASSERT_NE(o.find("z")->if_f64(), nullptr);
  EXPECT_EQ(*o.find("z")->if_f64(), 9007199254740992.0);
  ASSERT_NE(o.find("a")->if_f64(), nullptr);
  ASSERT_NE(o.find("m")->if_u64(), nullptr);
  EXPECT_EQ(*o.find("m")->if_u64(), 9007199254740991u);
  // The measure is taken from the parsed value: unlike the sums in the next test, this one has no
  // term for the length of the text.
  EXPECT_EQ(got->measure, 32 + 632 + 4 + 256);
}

// The estimate is made from the text alone, before any parsing: 32 to start with, the text's
// length, 632 for each opening brace, 128 for each opening bracket and 32 for each comma.
// Structure inside a string adds nothing beyond its bytes, so the scan has to know where strings
// end.
TEST(Estimate, CountsStructureOutsideStrings) {
  EXPECT_EQ(ipc::reader::estimate("{}"), 32 + 2 + 632);
  // The text is 14 bytes long. Only the outer bracket and the comma between the two strings count;
  // the comma, bracket and braces inside the strings do not, and the escaped quote does not end
  // the second string.
  EXPECT_EQ(ipc::reader::estimate(R"(["a,[{","\"{"])"), 32 + 14 + 128 + 32);
  EXPECT_EQ(ipc::reader::estimate(R"(["a\\",{}])"), 32 + 10 + 128 + 32 + 632);
  // A string that is never closed runs to the end of the text, so its comma and brace count as
  // plain bytes: 8 bytes of text and one array.
  EXPECT_EQ(ipc::reader::estimate(R"(["open,{)"), 32 + 8 + 128);
  // Long strings, with escapes past the first 64 bytes.
  const std::string a70(70, 'a');
  // The ",{}" after each string shows whether its end was found. With two backslashes before the
  // closing quote, the second is itself escaped and the quote does end the string; reading it as
  // an escaped quote would lose 32 + 632 from the sum.
  for (const std::string& inner : {std::string(100, 'a'), a70 + "\\\"" + a70, a70 + "\\\\", a70 + ",{[\\\"" + a70}) {
    const std::string text = "[\"" + inner + "\",{}]";
    EXPECT_EQ(ipc::reader::estimate(text), 32 + text.size() + 128 + 32 + 632) << inner;
  }
  EXPECT_EQ(ipc::reader::estimate("[\"" + std::string(100, 'a') + ",{"), 32 + 104 + 128);
  // 40000 empty objects in 120001 bytes: far above 16 MiB, refused on an empty inbox before parsing.
  std::string many = "[";
  for (int i = 0; i < 40000; ++i) many += i == 0 ? "{}" : ",{}";
  many += "]";
  ASSERT_EQ(many.size(), 120001u);
  // This comes to 26,680,129, against a budget of 16,777,216 bytes, although the text itself is
  // only 120,001 bytes long.
  EXPECT_EQ(ipc::reader::estimate(many), 32 + 120001 + 32 * 39999 + 128 + 632ull * 40000);
  ipc::reader::Inbox inbox;
  EXPECT_EQ(inbox.push(many), DeathReason::control_overflow);
  // Refused on the estimate whatever else is wrong with the text: a syntax fault early on, bad UTF-8 later.
  EXPECT_EQ(inbox.push("[1,}" + std::string(30000, '{')), DeathReason::control_overflow);
  // The cut text still opens 33,333 objects, and 33,333 * 632 = 21,066,456 is over the budget
  // already, so the bad byte at the end is not what gets reported.
  EXPECT_EQ(inbox.push(many.substr(0, 100000) + "\xFF"), DeathReason::control_overflow);
  // With 3,000 braces the estimate is about 1.9 MB and fits, so the text goes on to the parser and
  // the syntax fault is what comes back.
  EXPECT_EQ(inbox.push("[1,}" + std::string(3000, '{')), DeathReason::invalid_json);
  EXPECT_EQ(inbox.size(), 0u);
}

// Three messages take 3 * 4,194,336 = 12,583,008 bytes. A fourth would bring the total to
// 16,777,344, which is 128 bytes over 16 MiB, so it is refused until the consumer has taken one.
TEST(InboxPush, MeasuredBytesAreBoundedAndFreedByTheConsumer) {
  ipc::reader::Inbox inbox;
  const std::string four_mib = "\"" + std::string(4 << 20, 'm') + "\"";  // measure 32 + 4 MiB
  for (int i = 0; i < 3; ++i) ASSERT_EQ(inbox.push(four_mib), std::nullopt);
  EXPECT_EQ(inbox.queued_bytes(), 3 * (32 + (4u << 20)));
  EXPECT_EQ(inbox.push(four_mib), DeathReason::control_overflow);
  EXPECT_EQ(inbox.push("[1e400]"), DeathReason::ill_formed_number);  // a small bad message is still judged
  boost::asio::io_context ctx;
  auto taken = desktop_core::rt::spawn(ctx.get_executor(), inbox.recv_one(),
                                       desktop_core::rt::PanicNote{"ipc_test", "consumer panicked"});
  ctx.run();
  auto got = taken.take();
  // Three layers are opened here: the task has finished, it ended with a result, and that result
  // holds a message and not the end of the inbox.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_TRUE(got->value().has_value());
  EXPECT_EQ(inbox.push(four_mib), std::nullopt);
}

// An item counts as its data plus 40 bytes, so "abc" takes 43. The next push would add 159,918 +
// 40 and reach 160,001, one byte over the limit, and leaves the queue as it was. After close(true)
// new items are dropped, but those already queued are still handed out; then cut and ended come
// once each, and finished from then on.
TEST(ChannelInboxPop, ItemsThenCutThenEndedThenFinished) {
  ChannelInbox inbox;
  EXPECT_EQ(inbox.pop().kind, ChannelInbox::PopKind::empty);
  ASSERT_EQ(inbox.push(ipc::reader::ChannelItem::of_data("abc")), ChannelInbox::PushResult::pushed);
  EXPECT_EQ(inbox.queued_bytes(), 43u);
  EXPECT_EQ(inbox.push(ipc::reader::ChannelItem::of_data(std::string(159918, 'x'))),
            ChannelInbox::PushResult::over_budget);
  inbox.close(true);
  EXPECT_EQ(inbox.push(ipc::reader::ChannelItem::of_data("late")), ChannelInbox::PushResult::dropped);
  auto first = inbox.pop();
  ASSERT_EQ(first.kind, ChannelInbox::PopKind::item);
  EXPECT_EQ(first.item->data, "abc");
  EXPECT_EQ(inbox.pop().kind, ChannelInbox::PopKind::cut);
  EXPECT_EQ(inbox.pop().kind, ChannelInbox::PopKind::ended);
  EXPECT_EQ(inbox.pop().kind, ChannelInbox::PopKind::finished);
  EXPECT_EQ(inbox.pop().kind, ChannelInbox::PopKind::finished);
}

// A channel number is not given out again: with channel 1 removed the next one is still 3, so a
// late frame for a closed channel cannot land in a newer one.
TEST(RegistryOpen, NumbersRiseAndClosedRefuses) {
  ipc::reader::Registry registry;
  auto death = std::make_shared<ipc::lifecycle::DeathCell>();
  ipc::writer::WriterHandle writer(std::make_shared<ipc::writer::Outbound>(death));
  EXPECT_EQ(registry.open()->channel, 1u);
  EXPECT_EQ(registry.open()->channel, 2u);
  registry.remove(1);
  EXPECT_EQ(registry.open()->channel, 3u);
  registry.close_all(writer);
  EXPECT_EQ(registry.open().error(), ipc::writer::SendCode::closed);
}

class ReaderTest : public ipc_test::LinkFixture {
 protected:
  // The shares are built from the fields as they stand at this moment, so a test that replaces
  // cells, inboxes or the pipe must do so before calling start(). The run() takes the reader to
  // its first wait.
  void start() {
    ipc::reader::ReaderShares shares{inbox_, registry_, writer_, death_, close_, unknown_, clock_};
    task_ = spawn(ipc::reader::reader_loop(pipe_->source(), shares));
    run();
  }
  // A channel opened by the host and announced to the worker, as a relay open does.
  ipc::reader::Registry::Opened open_channel() {
    auto opened = registry_->open().value();
    writer_.open_channel(opened.channel);
    EXPECT_EQ(writer_.send_control_for_channel(msg(0, "{}"), opened.channel), ipc::writer::SendCode::queued);
    // next_frame() is called with the lock held. Taking the announcement out here means that a
    // test which later asks for the next frame gets the channel's close frame and not this
    // message.
    std::lock_guard lock(outbound_->lock);
    outbound_->table.next_frame();  // the grant taken for writing
    return opened;
  }
  // Takes what is queued as one batch. The list is also empty when the receive has no result yet,
  // as on an open inbox with nothing in it.
  std::vector<json::Value> take_all() {
    std::vector<json::Value> got;
    auto batch = spawn(inbox_->recv_batch());
    run();
    if (auto r = batch.take()) got = std::move(r->value());
    return got;
  }

  std::shared_ptr<vq_test::MemoryPipe> pipe_ = vq_test::MemoryPipe::make();
  std::shared_ptr<ipc::reader::Inbox> inbox_ = std::make_shared<ipc::reader::Inbox>();
  std::shared_ptr<ipc::reader::Registry> registry_ = std::make_shared<ipc::reader::Registry>();
  std::shared_ptr<ipc::lifecycle::DeathCell> death_ = std::make_shared<ipc::lifecycle::DeathCell>();
  std::shared_ptr<ipc::lifecycle::CloseCell> close_ = std::make_shared<ipc::lifecycle::CloseCell>();
  // Counts frames that arrive for a channel which is not registered: never opened, cut, or already
  // removed.
  std::shared_ptr<std::atomic<std::uint64_t>> unknown_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Built from death_, and writer_ from outbound_, so the three must stay declared in this order.
  // A test that replaces death_ and wants the writer's side to use the new cell has to rebuild the
  // other two as well.
  std::shared_ptr<ipc::writer::Outbound> outbound_ = std::make_shared<ipc::writer::Outbound>(death_);
  ipc::writer::WriterHandle writer_{outbound_};
  desktop_core::rt::JoinHandle<void> task_;
  vq_test::LogCapture logs_;
};

TEST_F(ReaderTest, ControlMessagesReachTheInboxInOrder) {
  start();
  std::string stream;
  for (int i = 0; i < 5; ++i) stream += msg(0, R"({"n":)" + std::to_string(i) + "}");
  stream += data(5, "for a channel never opened");
  // A frame starts with a 4-byte length, a 4-byte channel and a 1-byte kind. Seven bytes end
  // inside the channel number, so the reader has to keep them and deliver nothing until the rest
  // arrives.
  pipe_->write(stream.substr(0, 7));
  run();
  EXPECT_EQ(inbox_->size(), 0u);
  pipe_->write(stream.substr(7));
  run();
  auto batch = take_all();
  ASSERT_EQ(batch.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*batch[i].find("n")->if_u64(), static_cast<std::uint64_t>(i));
  EXPECT_EQ(unknown_->load(), 1u);
  EXPECT_EQ(inbox_->queued_bytes(), 0u);

  pipe_->close_write();
  run();
  EXPECT_EQ(close_->get(), CloseReason::end_of_stream);
  EXPECT_FALSE(death_->dead());
  EXPECT_TRUE(inbox_->closed());
  EXPECT_TRUE(registry_->closed());
  EXPECT_TRUE(take_all().empty());  // closed and empty: answers at once
  EXPECT_TRUE(logs_.lines("desktop_core::ipc::lifecycle").empty());
}

// The reader wakes a waiting consumer once for all the messages of a read, and before it waits for room in a
// full channel, so that no message sits unseen behind that wait.
TEST_F(ReaderTest, WaitingConsumerHearsOfEveryReadAndBeforeTheReaderWaits) {
  auto opened = open_channel();
  start();
  // The receive is started and run before anything is written, so it is already waiting when the
  // messages arrive and has to be woken.
  auto first = spawn(inbox_->recv_batch());
  run();
  std::string stream;
  for (int i = 0; i < 5; ++i) stream += msg(0, R"({"n":)" + std::to_string(i) + "}");
  pipe_->write(stream);
  run();
  auto batch = first.take();
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_EQ(batch->value().size(), 5u);

  auto second = spawn(inbox_->recv_one());
  run();
  // 159,960 bytes plus 40 fill the channel to exactly 160,000, so the "x" behind the message has
  // to wait. The message between them must reach the consumer while the reader is held up there.
  pipe_->write(data(opened.channel, std::string(159960, 'd')) + msg(0, R"({"n":5})") + data(opened.channel, "x"));
  run();
  EXPECT_EQ(opened.inbox->queued_bytes(), 160000u);  // the reader waits for room for "x"
  auto one = second.take();
  ASSERT_TRUE(one && one->has_value() && one->value().has_value());
  EXPECT_EQ(*one->value()->find("n")->if_u64(), 5u);
}

TEST_F(ReaderTest, OutputEndingInsideAHeaderIsATruncatedFrame) {
  start();
  // The length is passed because the bytes are zeros, which would end a plain C string at once.
  // Three bytes are not even a whole length field, so the stream stops inside a header.
  pipe_->write(msg(0, "{}") + std::string("\0\0\0", 3));
  pipe_->close_write();
  run();
  EXPECT_EQ(death_->get(), DeathReason::truncated_frame);
  EXPECT_EQ(close_->get(), CloseReason::truncated_frame);
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::lifecycle: IPC transport died cause=truncated_frame"), 1u);
  EXPECT_EQ(take_all().size(), 1u);  // the message before it was delivered
}

TEST_F(ReaderTest, ProtocolFaultsKillTheLink) {
  struct Case {
    const char* name;
    std::string stream;
    DeathReason reason;
  } cases[] = {
      {"unknown kind", std::string("\0\0\0\5\0\0\0\1\4", 9), DeathReason::unknown_kind},
      {"bad control JSON", msg(0, "{"), DeathReason::invalid_json},
      {"bad message on a data channel", msg(1, "[1e400]"), DeathReason::ill_formed_number},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left its reasons in the cells and a closed registry behind, so each case
    // gets fresh ones along with a new pipe.
    death_ = std::make_shared<ipc::lifecycle::DeathCell>();
    close_ = std::make_shared<ipc::lifecycle::CloseCell>();
    registry_ = std::make_shared<ipc::reader::Registry>();
    pipe_ = vq_test::MemoryPipe::make();
    // The first channel opened is number 1, the one the first and last cases send to. Without it
    // their frames would be for an unregistered channel.
    registry_->open();
    start();
    pipe_->write(c.stream);
    run();
    EXPECT_EQ(death_->get(), c.reason);
    EXPECT_EQ(close_->get(), ipc::lifecycle::close_from_death(c.reason));
    EXPECT_TRUE(task_.finished());
  }
}

// Reads holding many message bytes are checked beside the reader; the order of messages and refusals stays that
// of the stream: every message before a refused one is delivered, nothing after it, whether the refused one comes
// in the same read, in a later read, or is followed by a channel's frame; the budget refuses as it does inline.
TEST_F(ReaderTest, ChecksBesideTheReaderKeepTheStreamOrder) {
  auto big = [](int n, std::size_t size = 20000) {
    return msg(0, R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(size, 'p') + R"("})");
  };
  std::string five;
  for (int i = 0; i < 5; ++i) five += big(i);
  const std::string bad = msg(0, R"({"n":)");
  std::string over;  // 3 MiB each: the sixth passes the inbox budget
  // Five messages of 3 MiB come to a little over 15 MiB and fit; the sixth would pass 18 MiB. That
  // makes the delivered count 5, and the seventh is never queued, although it comes after a
  // refusal for size and not for bad content.
  for (int i = 0; i < 7; ++i) over += big(i, 3u << 20);
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each written and run on its own
    std::size_t delivered;
    DeathReason reason;
    bool channel_frame_after = false;
  } cases[] = {
      {"refused in the same read", {five + bad + big(5)}, 5, DeathReason::invalid_json},
      {"refused in a later read", {five, bad + big(5)}, 5, DeathReason::invalid_json},
      {"refused before a channel frame", {five + bad}, 5, DeathReason::invalid_json, true},
      {"refused after a stream split mid-frame", {five + bad.substr(0, 6), bad.substr(6)}, 5,
       DeathReason::invalid_json},
      {"over the budget", {over}, 5, DeathReason::control_overflow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    death_ = std::make_shared<ipc::lifecycle::DeathCell>();
    close_ = std::make_shared<ipc::lifecycle::CloseCell>();
    registry_ = std::make_shared<ipc::reader::Registry>();
    inbox_ = std::make_shared<ipc::reader::Inbox>();
    // The writer's side is rebuilt on the new death cell, and before open_channel() below, which
    // announces the channel through writer_.
    outbound_ = std::make_shared<ipc::writer::Outbound>(death_);
    writer_ = ipc::writer::WriterHandle(outbound_);
    pipe_ = vq_test::MemoryPipe::make();
    auto opened = open_channel();
    start();
    for (std::size_t w = 0; w < c.writes.size(); ++w) {
      std::string bytes = c.writes[w];
      // The frame goes in the same write as the refused message, so the reader meets it while the
      // messages ahead of it may still be unchecked. It must wait for their verdict and then not
      // be delivered.
      if (c.channel_frame_after && w + 1 == c.writes.size()) bytes += data(opened.channel, "after");
      pipe_->write(bytes);
      run();
    }
    EXPECT_EQ(death_->get(), c.reason);
    EXPECT_EQ(close_->get(), ipc::lifecycle::close_from_death(c.reason));
    EXPECT_TRUE(task_.finished());
    auto got = take_all();
    ASSERT_EQ(got.size(), c.delivered);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i].find("n")->if_u64(), i);
    // The channel's frame after the refusal was never delivered.
    EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::ended);
  }
}

// Messages are checked where they lie in the reader's read buffer. With every read ready at once, the reader
// reads on while the messages of earlier reads still wait for their check (this runtime has one thread, so the
// check runs only once the reader waits): a buffer in the check's hands is never read into again.
TEST_F(ReaderTest, MessagesCheckedBesideTheReaderKeepTheirBytesWhileItReadsOn) {
  auto opened = open_channel();
  pipe_->set_reads_ready(true);
  start();
  constexpr int kMessages = 60;  // 6 KB each, over several reads of the read buffer's size
  std::string stream;
  for (int i = 0; i < kMessages; ++i) {
    stream += msg(0, R"({"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(6000, static_cast<char>('a' + i % 26)) +
                         R"("})");
    // A channel frame among them makes the reader settle mid-read and carry on in the same buffer.
    if (i == 37) stream += data(opened.channel, std::string(3000, 'd'));
  }
  pipe_->write(stream);
  run();
  auto got = take_all();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*got[i].find("n")->if_u64(), static_cast<std::uint64_t>(i));
    // Neighbouring messages are padded with different letters, so bytes overwritten by a later
    // read would show up here. The letters start again after 26 (message 25 is all z, message 26
    // all a), and "n" tells apart those that share one.
    EXPECT_EQ(*got[i].find("pad")->if_string(), std::string(6000, static_cast<char>('a' + i % 26)));
  }
  auto pop = opened.inbox->pop();
  ASSERT_EQ(pop.kind, ChannelInbox::PopKind::item);
  EXPECT_EQ(pop.item->data, std::string(3000, 'd'));
  EXPECT_FALSE(death_->dead());
}

TEST_F(ReaderTest, CloseFrameEndsTheChannelOnBothSides) {
  auto opened = open_channel();
  start();
  pipe_->write(data(opened.channel, "a") + msg(opened.channel, R"({"x":1})") +
               encode_frame(opened.channel, 3, "").value());
  run();
  auto first = opened.inbox->pop();
  ASSERT_EQ(first.kind, ChannelInbox::PopKind::item);
  EXPECT_EQ(first.item->data, "a");
  auto second = opened.inbox->pop();
  ASSERT_EQ(second.kind, ChannelInbox::PopKind::item);
  EXPECT_EQ(second.item->kind, ipc::reader::ChannelItem::Kind::message);
  // No cut comes before ended, because the worker closed the channel itself and nothing was lost.
  // Both items sent ahead of the close frame are still handed out first.
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::ended);
  EXPECT_FALSE(registry_->find(opened.channel));
  // The host's own side closes too: the writer sends the close frame back.
  std::lock_guard lock(outbound_->lock);
  EXPECT_EQ(outbound_->table.next_frame(), encode_frame(opened.channel, 3, "").value());
}

TEST_F(ReaderTest, StoppedConsumerIsCutAfterOneSecondAndTheLinkGoesOn) {
  auto opened = open_channel();
  start();
  const std::string chunk(39960, 'd');  // 40000 bytes counted per item
  // Four items of 40,000 fill the channel's 160,000 bytes, and the fifth makes the reader wait. It
  // is the one lost when the channel is cut, which is why four items come out below, followed by
  // cut.
  for (int i = 0; i < 5; ++i) pipe_->write(data(opened.channel, chunk));
  pipe_->write(msg(0, R"({"after":true})"));
  run();
  EXPECT_EQ(opened.inbox->queued_bytes(), 160000u);
  EXPECT_EQ(inbox_->size(), 0u);  // the reader waits: nothing behind the full channel is read
  // One millisecond short of the limit nothing has changed; the next one reaches it, the channel
  // is cut, and the message behind it gets through.
  advance(999ms);
  EXPECT_EQ(inbox_->size(), 0u);
  advance(1ms);
  EXPECT_EQ(inbox_->size(), 1u);
  EXPECT_FALSE(death_->dead());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::item);
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::cut);
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::ended);
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::finished);
  {
    std::lock_guard lock(outbound_->lock);
    EXPECT_EQ(outbound_->table.next_frame(), encode_frame(opened.channel, 3, "").value());
  }
  // Later frames for the cut channel are counted and dropped.
  pipe_->write(data(opened.channel, "x"));
  run();
  // Only the late "x" is counted. The item the reader was holding when the channel was cut does
  // not add to this number.
  EXPECT_EQ(unknown_->load(), 1u);
}

TEST_F(ReaderTest, ConsumerThatPopsLetsTheReaderGoOn) {
  auto opened = open_channel();
  start();
  for (int i = 0; i < 5; ++i) pipe_->write(data(opened.channel, std::string(39960, 'd')));
  pipe_->write(msg(0, "{}"));
  run();
  advance(500ms);
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::item);
  // The pop makes room, but the reader takes it up only when its handler runs. The fifth item then
  // goes in and brings the queue back to 160,000 bytes.
  run();
  EXPECT_EQ(inbox_->size(), 1u);
  EXPECT_EQ(opened.inbox->queued_bytes(), 160000u);
  // Well past the one-second limit: the wait that began before the pop must leave no timer behind
  // that could still cut the channel.
  advance(5s);
  EXPECT_TRUE(registry_->find(opened.channel));  // never cut
}

TEST_F(ReaderTest, DroppedRegistrationFreesTheReaderAtOnce) {
  auto opened = open_channel();
  // Held in an optional so that the test can end the registration at a chosen moment; its
  // destructor takes the channel out of the registry.
  std::optional<ipc::reader::ChannelRegistration> registration;
  registration.emplace(registry_, opened.channel);
  start();
  for (int i = 0; i < 5; ++i) pipe_->write(data(opened.channel, std::string(39960, 'd')));
  pipe_->write(msg(0, "{}"));
  run();
  EXPECT_EQ(inbox_->size(), 0u);
  // The session that held the channel ends: no one reads its queue any more.
  registration.reset();
  // The clock is not advanced: removing the channel must itself wake the reader, without the
  // one-second wait.
  run();
  EXPECT_EQ(inbox_->size(), 1u);
  EXPECT_FALSE(registry_->find(opened.channel));
  pipe_->write(data(opened.channel, "more"));
  run();
  EXPECT_EQ(unknown_->load(), 1u);
  EXPECT_FALSE(death_->dead());
}

// A death on the writer's side closes the channels but does not stop the reading: the late control
// message is still delivered, while the channel frame finds no channel and is counted. The two
// cells then differ, since the link died of a stall and the stream ended normally.
TEST_F(ReaderTest, AfterAWriterDeathTheReaderReadsOnToTheEnd) {
  auto opened = open_channel();
  start();
  outbound_->die(DeathReason::stall);
  run();
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::ended);  // channels closed at once
  pipe_->write(msg(0, R"({"late":1})") + data(opened.channel, "x"));
  run();
  EXPECT_EQ(take_all().size(), 1u);
  EXPECT_EQ(unknown_->load(), 1u);
  pipe_->close_write();
  run();
  EXPECT_EQ(close_->get(), CloseReason::end_of_stream);
  EXPECT_EQ(death_->get(), DeathReason::stall);
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::lifecycle: IPC transport died cause=stall"), 1u);
}

TEST_F(ReaderTest, ReadErrorIsTheEndOfTheStream) {
  start();
  pipe_->fail_reads(std::make_error_code(std::errc::io_error));
  run();
  EXPECT_EQ(close_->get(), CloseReason::end_of_stream);
  EXPECT_FALSE(death_->dead());
  ASSERT_EQ(logs_.lines("desktop_core::ipc::reader").size(), 1u);
  // rfind with position 0 matches only at the start of the line, so this checks the prefix and
  // leaves the rest of the line open.
  EXPECT_EQ(logs_.lines("desktop_core::ipc::reader")[0].rfind(
                "DEBUG desktop_core::ipc::reader: IPC reader: read error taken as the end of stream", 0),
            0u);
}

TEST_F(ReaderTest, AbortedReaderClosesWithClosed) {
  auto opened = open_channel();
  start();
  pipe_->write(msg(0, "{}"));
  run();
  task_.abort();
  // The abort takes effect when the task's handler next runs; before that, neither the close
  // reason nor the channel's end can be relied on.
  run();
  EXPECT_TRUE(task_.finished());
  EXPECT_EQ(close_->get(), CloseReason::closed);
  EXPECT_EQ(opened.inbox->pop().kind, ChannelInbox::PopKind::ended);
  EXPECT_EQ(take_all().size(), 1u);  // what was queued is still delivered
  EXPECT_TRUE(take_all().empty());
}

// Destroying the InboxConsumer tells the inbox that nobody will read it. Messages that come later
// are dropped and not queued, so they cannot use up the budget and kill the link with an overflow.
TEST_F(ReaderTest, AbandonedInboxDropsMessagesWithoutError) {
  start();
  { ipc::reader::InboxConsumer consumer(inbox_); }
  pipe_->write(msg(0, "{}") + msg(0, "[]"));
  run();
  EXPECT_EQ(inbox_->size(), 0u);
  EXPECT_FALSE(death_->dead());
}

}  // namespace
