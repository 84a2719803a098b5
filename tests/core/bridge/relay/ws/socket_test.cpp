/*
 * Drives the two halves of a relay WebSocket over in-memory transports, without a network.
 * Hand-built server frames go in through a scripted transport, the reader's messages are turned
 * into short strings for comparison, and the bytes the client writes land in a string shared with
 * the test. A second transport that never delivers anything shows what a close does while a read
 * is still waiting.
 */
#include "core/bridge/relay/ws/socket.hpp"

#include <deque>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/rt/spawn.hpp"
#include "tests/support/io_drive.hpp"

namespace {

namespace asio = boost::asio;
namespace ws = desktop_core::bridge::relay::ws;
namespace rt = desktop_core::rt;
using ws::RelayMessage;
using ws::SocketFailure;
using ws::TransportError;

// A server's frame (unmasked).
std::string frame(std::uint8_t first, std::string_view payload) {
  // The first byte holds the FIN bit and the opcode: 0x81 is a whole text, 0x01 a text to be
  // continued, 0x00 a middle piece and 0x80 the last one.
  std::string out(1, static_cast<char>(first));
  // Lengths take the shortest form the protocol has, big-endian. 200 is written as 126, 0x00,
  // 0xC8; 100000 as 127 and then eight bytes ending in 0x01, 0x86, 0xA0.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((std::uint64_t{payload.size()} >> shift) & 0xFF);
  }
  return out + std::string(payload);
}
std::string text(std::string_view t) { return frame(0x81, t); }
std::string close_with(std::uint16_t code, std::string_view reason) {
  // The braces give a string of two characters, the code with its high byte first: 1000 is 0x03,
  // 0xE8.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(0x88, payload + std::string(reason));
}

// The peer's bytes as scripted, then an end of the given kind; what the client writes is kept.
class ScriptedTransport final : public ws::Transport {
 public:
  // `consumed`, when given, counts the peer's bytes the client has read.
  ScriptedTransport(std::string bytes, TransportError end, std::shared_ptr<std::string> written,
                    std::shared_ptr<std::size_t> consumed = nullptr)
      : bytes_(std::move(bytes)), end_(end), written_(std::move(written)), consumed_(std::move(consumed)) {}
  // Once the script is used up, each further read reports `end_` with no bytes, so the reader may
  // ask again after the end.
  asio::awaitable<std::pair<std::size_t, std::optional<TransportError>>> read_some(std::span<std::uint8_t> into) override {
    if (at_ == bytes_.size()) co_return std::pair<std::size_t, std::optional<TransportError>>{0, end_};
    // At most 1000 bytes a read, so larger messages have to be put together from several reads
    // whatever buffer the reader offers.
    const std::size_t n = std::min({into.size(), bytes_.size() - at_, std::size_t{1000}});
    std::copy_n(bytes_.data() + at_, n, into.data());
    at_ += n;
    // The total goes out through a shared pointer because the transport itself is handed over to
    // the halves and the test can no longer reach it.
    if (consumed_) *consumed_ = at_;
    ++reads;
    co_return std::pair<std::size_t, std::optional<TransportError>>{n, std::nullopt};
  }
  asio::awaitable<std::optional<TransportError>> write_all(std::span<const std::uint8_t> bytes) override {
    written_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::nullopt;
  }
  // Nothing to wake here: no read of this transport ever waits.
  void shut() override {}
  std::size_t reads = 0;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  TransportError end_;
  std::shared_ptr<std::string> written_;
  std::shared_ptr<std::size_t> consumed_;
};

// Runs one task to its end on an io_context of its own. The task must finish without outside
// events, since its result is taken straight after the drain. Successive runs may use halves of
// the same socket because ScriptedTransport is bound to no executor.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  auto handle = rt::spawn(io.get_executor(), std::move(task), {"test", "socket"});
  vq_test::drain(io);
  auto out = handle.take();
  EXPECT_TRUE(out && *out);
  return std::move(**out);
}

// Every answer of the reader until it has finished, as text.
std::vector<std::string> read_all(std::string peer, TransportError end, std::shared_ptr<std::string> written,
                                  std::shared_ptr<std::size_t> consumed = nullptr) {
  auto [writer, reader] =
      ws::open_halves(std::make_unique<ScriptedTransport>(std::move(peer), end, written, std::move(consumed)), {});
  // The reader is passed as a parameter, not captured: parameters live in the coroutine's frame,
  // while captures would live in the lambda object, which is gone before the task is run.
  auto task = [](ws::RelayReader reader) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    // The limit keeps a reader that never answers `end` from looping for ever; the longest
    // expected list has four entries.
    for (int i = 0; i < 10; ++i) {
      RelayMessage m = co_await reader.next_message();
      std::string line;
      // Texts are cut to 20 characters so that a mismatch on a 159991-byte message stays readable.
      // Binaries show only their size.
      if (auto* t = std::get_if<RelayMessage::Text>(&m.value)) line = "text " + t->bytes.substr(0, 20);
      if (auto* b = std::get_if<RelayMessage::Binary>(&m.value)) line = "binary " + std::to_string(b->bytes.size());
      // A close without status prints as "close". One with a code and an empty reason keeps the
      // separating space, as in "close 1001 ".
      if (auto* c = std::get_if<RelayMessage::Close>(&m.value))
        line = c->frame ? "close " + std::to_string(c->frame->code) + " " + c->frame->reason : "close";
      if (std::holds_alternative<RelayMessage::End>(m.value)) line = "end";
      // The failure is printed as its number, so the expected strings depend on the order of the
      // SocketFailure values. In the tables 0 is a stream that ended without a close, 1 a message
      // over the byte limit, 2 broken protocol or too many frames, and 3 a reset.
      if (auto* f = std::get_if<RelayMessage::Failed>(&m.value)) line = "failed " + std::to_string(int(f->failure));
      seen.push_back(line);
      if (line == "end") break;
    }
    co_return seen;
  }(std::move(reader));
  return run(std::move(task));
}

TEST(RelaySocketReader, AnswersAsTheStreamGoes) {
  using V = std::vector<std::string>;
  // One byte more than the largest message that passes, 159991.
  const std::string big(159992, 'a');
  struct Case {
    const char* name;
    std::string peer;
    TransportError end;
    V seen;
  };
  // The byte limit holds for the joined message: 100000 + 60000 is refused although each fragment
  // would pass. The masked frame is given its length, 7, because its zero mask bytes would end a C
  // string, and its "a" is a separate literal because the \x00 escape would otherwise take it in
  // as a hex digit. 1005 stands for "no status received" and may not be sent.
  const Case cases[] = {
      {"close 1000 with its reason, then end", text("hi") + close_with(1000, "bye"), TransportError::end,
       {"text hi", "close 1000 bye", "end"}},
      {"close without status", frame(0x88, ""), TransportError::end, {"close", "end"}},
      {"a ping between two texts is unseen", text("one") + frame(0x89, "p") + text("two") + close_with(1001, ""),
       TransportError::end, {"text one", "text two", "close 1001 ", "end"}},
      {"a private code as it came", close_with(4321, "x"), TransportError::end, {"close 4321 x", "end"}},
      {"fragments joined", frame(0x01, "ab") + frame(0x80, "cd") + frame(0x82, "xyz"), TransportError::end,
       {"text abcd", "binary 3", "failed 0", "end"}},
      {"159991 bytes pass", text(std::string(159991, 'b')), TransportError::end,
       {"text bbbbbbbbbbbbbbbbbbbb", "failed 0", "end"}},
      {"159992 bytes too large", text(big), TransportError::end, {"failed 1", "end"}},
      {"fragments over the limit too large", frame(0x01, std::string(100000, 'a')) + frame(0x80, std::string(60000, 'a')),
       TransportError::end, {"failed 1", "end"}},
      {"end without close frame: reset", text("x"), TransportError::end, {"text x", "failed 0", "end"}},
      {"a reset transport", text("x"), TransportError::reset, {"text x", "failed 3", "end"}},
      {"invalid UTF-8 text", text("\xC3\x28"), TransportError::end, {"failed 2", "end"}},
      {"a masked frame", std::string("\x81\x81\x00\x00\x00\x00" "a", 7), TransportError::end, {"failed 2", "end"}},
      {"a reserved bit", frame(0xC1, "a"), TransportError::end, {"failed 2", "end"}},
      {"close code 1005 on the wire", close_with(1005, ""), TransportError::end, {"failed 2", "end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_all(c.peer, c.end, std::make_shared<std::string>()), c.seen) << c.name;
  }
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A message is bounded by its frames as well as its bytes, so a server that never finishes one is cut rather than
// read for ever; frames between messages are not a message's.
TEST(RelaySocketReader, BoundsAMessageByItsFrames) {
  using V = std::vector<std::string>;
  const std::size_t most = ws::kMaxMessageFrames;
  const std::string empty_continuation = frame(0x00, "");
  // Far more than the bound: a reader that does not count reads all of it and fails only at its end.
  const std::size_t flood = 100000;
  struct Case {
    const char* name;
    std::string peer;
    V seen;
    bool cut_early;  // the reader stops reading long before the peer's bytes end
  };
  // Frames of the open message and the pings inside it count together. The binary has 1 + most + 1
  // frames, two over the bound; the text that passes has 1 + (most - 2) + 1, exactly the bound.
  const Case cases[] = {
      {"an unfinished text, then empty continuations without end",
       frame(0x01, "a") + repeated(empty_continuation, flood),
       {"failed 2", "end"}, true},
      {"an unfinished binary in one-byte pieces, far under the byte limit",
       frame(0x02, "a") + repeated(frame(0x00, "b"), most) + frame(0x80, "c"), {"failed 2", "end"}, false},
      {"an unfinished text held open by pings", frame(0x01, "a") + repeated(frame(0x89, ""), flood),
       {"failed 2", "end"}, true},
      {"a message of exactly the bound", frame(0x01, "a") + repeated(empty_continuation, most - 2) + frame(0x80, "z"),
       {"text az", "failed 0", "end"}, false},
      {"pings between messages are no message's frames",
       text("one") + repeated(frame(0x89, ""), most + 10) + text("two") + close_with(1000, ""),
       {"text one", "text two", "close 1000 ", "end"}, false},
  };
  for (const Case& c : cases) {
    auto consumed = std::make_shared<std::size_t>(0);
    EXPECT_EQ(read_all(c.peer, TransportError::end, std::make_shared<std::string>(), consumed), c.seen) << c.name;
    // A flood is about 200000 bytes in 2-byte frames, while the bound is met after a few thousand
    // of them, so even with reading ahead less than half is consumed. The binary case ends just
    // past the bound and could not show this.
    if (c.cut_early) {
      EXPECT_LT(*consumed, c.peer.size() / 2) << c.name;
    }
  }
}

TEST(RelaySocketReader, AnswersPingsAndClosesBack) {
  auto written = std::make_shared<std::string>();
  // Only what the client wrote matters here; the messages are covered by the tables above.
  read_all(frame(0x89, "p") + close_with(1000, "bye"), TransportError::end, written);
  // A pong with the ping's payload, then the close answer with the peer's code, both masked.
  ASSERT_EQ(written->size(), 2 + 4 + 1 + 2 + 4 + 2);
  // The pong fills bytes 0 to 6 and the close starts at 7. Its length of 2 shows that the code is
  // sent back without the reason "bye". Payloads are XORed with the mask, so only the header bytes
  // are compared.
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[0]), 0x8A);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[1]), 0x81);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[7]), 0x88);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[8]), 0x82);
}

TEST(RelaySocketWriter, SendsMaskedBinaryAndClosesOnce) {
  auto written = std::make_shared<std::string>();
  auto [writer, reader] =
      ws::open_halves(std::make_unique<ScriptedTransport>(close_with(1000, ""), TransportError::end, written), {});
  // Sending consumes the writer and hands it back in the result, so the later close has to use
  // `sent.writer`.
  auto sent = run(ws::RelayWriter::send_binary(std::move(writer), std::vector<std::uint8_t>(200, 7)));
  EXPECT_FALSE(sent.failure);
  // 200 bytes need the 126 form: two header bytes, two of length, four of mask, then the payload.
  ASSERT_EQ(written->size(), 2 + 2 + 4 + 200u);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[0]), 0x82);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[1]), 0x80 | 126);
  // The peer closes first: the reader answers it, and the writer's close counts as gone through.
  auto message = run(reader.next_message());
  EXPECT_TRUE(std::holds_alternative<RelayMessage::Close>(message.value));
  // Taken after the reader has met the peer's close, so any growth from here on would come from
  // the writer's own close.
  const std::size_t before = written->size();
  EXPECT_TRUE(run(ws::RelayWriter::close(std::move(sent.writer))));
  EXPECT_EQ(written->size(), before);
}

// A peer that never sends: each read waits until the transport is shut.
class SilentTransport final : public ws::Transport {
 public:
  // The timer is set to the end of time and never expires by itself; it serves only as something
  // to wait on until `shut` cancels it.
  SilentTransport(asio::any_io_executor ex, std::shared_ptr<std::string> written)
      : wait_(ex, asio::steady_timer::time_point::max()), written_(std::move(written)) {}
  asio::awaitable<std::pair<std::size_t, std::optional<TransportError>>> read_some(std::span<std::uint8_t>) override {
    // The flag is tested first because a cancel wakes only waits already begun; a read started
    // after `shut` would otherwise hang. `as_tuple` returns the cancellation as a value instead of
    // throwing it.
    if (!shut_) co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::pair<std::size_t, std::optional<TransportError>>{0, TransportError::closed};
  }
  asio::awaitable<std::optional<TransportError>> write_all(std::span<const std::uint8_t> bytes) override {
    written_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    co_return std::nullopt;
  }
  void shut() override {
    shut_ = true;
    wait_.cancel();
  }

 private:
  asio::steady_timer wait_;
  std::shared_ptr<std::string> written_;
  bool shut_ = false;
};

// The close is done once its frame is out: it does not wait for the peer's answer, which the reader, reading on,
// would take. A second close writes nothing.
TEST(RelaySocketWriter, ACloseEndsOnceItsFrameIsOut) {
  // One io_context serves the whole test, since the read stays pending across the steps and its
  // timer belongs to this executor.
  asio::io_context io;
  auto written = std::make_shared<std::string>();
  auto [writer, reader] = ws::open_halves(std::make_unique<SilentTransport>(io.get_executor(), written), {});
  auto read = rt::spawn(
      io.get_executor(),
      [](ws::RelayReader r) -> asio::awaitable<RelayMessage> { co_return co_await r.next_message(); }(reader),
      {"test", "socket"});
  // Lets the read reach its wait, so that the close below is made with a read outstanding.
  vq_test::drain(io);

  // The writer is copied here, which leaves one for the second close.
  auto closed = rt::spawn(io.get_executor(), ws::RelayWriter::close(writer), {"test", "socket"});
  vq_test::drain(io);
  ASSERT_TRUE(closed.finished());
  EXPECT_TRUE(**closed.take());
  // One masked close frame without status.
  ASSERT_EQ(written->size(), 2 + 4u);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[0]), 0x88);
  EXPECT_EQ(static_cast<std::uint8_t>((*written)[1]), 0x80);
  // Had the close shut the transport, the wait would have been cancelled and the transport's read
  // would have returned.
  EXPECT_FALSE(read.finished());

  auto again = rt::spawn(io.get_executor(), ws::RelayWriter::close(std::move(writer)), {"test", "socket"});
  vq_test::drain(io);
  ASSERT_TRUE(again.finished());
  EXPECT_TRUE(**again.take()) << "the stream was closing already";
  EXPECT_EQ(written->size(), 2 + 4u);
}

}  // namespace
