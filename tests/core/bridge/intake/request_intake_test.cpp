// The shared intake of id requests and its reply slot, through a transport's dispatcher: a route that takes
// tts-token-request frames in and holds each admitted request until the test answers or drops it.

#include "core/bridge/intake/request_intake.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ipc/dispatch.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace bridge = desktop_core::bridge;
namespace wire = desktop_core::ipc::wire;
namespace intake = desktop_core::bridge::intake;
namespace frames = desktop_core::bridge::frames;
namespace bridges = desktop_core::bridge::bridges;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using desktop_core::log::Level;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::string_view kTarget = "intake_test";

// One set of lines serves all the tests of the fixture, and the rules point to it, so it has to
// outlive each request.
intake::IntakeLines lines{
    {{Level::WARN, kTarget, __FILE__, __LINE__}, "over-long id dropped"},
    {{Level::WARN, kTarget, __FILE__, __LINE__}, "invalid dropped"},
    {{Level::WARN, kTarget, __FILE__, __LINE__}, "duplicate dropped"},
    {{Level::WARN, kTarget, __FILE__, __LINE__}, "too many dropped"},
};
intake::ThrottledLine unbuilt{{Level::WARN, kTarget, __FILE__, __LINE__}, "reply could not be built"};
// The order matters: reply type, the error sent when a reply cannot be encoded, the error sent
// when a slot goes away unanswered, and the line logged when even the fallback cannot be built.
const intake::ReplyForm form{"test-response", "bad_response", "network", &unbuilt};

// The id goes into the JSON unescaped, so ids used here must not hold quotes or backslashes.
std::string request(std::string_view id) {
  return R"({"type":"tts-token-request","id":")" + std::string(id) + "\"}";
}
// Replies are compared as whole strings, so the field order here must match what the encoder
// writes.
std::string error_reply(std::string_view id, std::string_view code) {
  return R"({"type":"test-response","id":")" + std::string(id) + R"(","ok":false,"error":")" + std::string(code) +
         "\"}";
}
std::string line(std::string_view message) { return "WARN intake_test: " + std::string(message) + " suppressed=0"; }

// What a held request's task does once the test lets it go.
enum class Then { answer_ok, drop, panic };

struct Held {
  rt::CancelToken release;
  Then then = Then::answer_ok;
};

// Both parameters are taken by value and live in the coroutine's frame. However the task ends, by
// returning, throwing or being stopped, the frame destroys the slot, and an unanswered slot then
// replies with the form's last error, "network".
asio::awaitable<void> hold(std::shared_ptr<Held> held, intake::ReplySlot slot) {
  (void)co_await held->release.cancelled();
  if (held->then == Then::panic) throw std::runtime_error("fault in the task");
  if (held->then == Then::answer_ok) {
    slot.answer([](std::string_view id) { return frames::encode_id_reply("test-response", id, true, "none"); });
    slot.answer_error("second");  // the first answer wins
  }
}

// What one transport needs for its intake. The duplicate check and the four places belong to the
// attachment, so two transports do not use up each other's limits.
struct Attachment {
  std::shared_ptr<bridges::TransportLink> link;
  // The route registered on the transport's dispatcher keeps the attachment alive; a weak pointer
  // keeps the attachment from owning the transport in return.
  std::weak_ptr<desktop_core::ipc::transport::Transport> transport;
  bridge::PendingRequests pending;
  std::shared_ptr<bridge::SlotPool> in_flight = bridge::SlotPool::make(4);
};

struct RequestIntake : testing::Test {
  RequestIntake() { attach(wire); }

  std::shared_ptr<Attachment> attach(vq_bridge_test::Link& on) {
    auto at = std::make_shared<Attachment>();
    at->link = bridges::TransportLink::make(*on.transport, io.get_executor());
    at->transport = on.transport;
    // The route captures the fixture by plain pointer and the attachment by shared pointer, so
    // frames may be delivered only while the fixture exists.
    on.transport->dispatcher()->register_route(
        "tts-token-request", desktop_core::ipc::dispatch::Route::of([this, at](desktop_core::json::Value message) {
          on_request(*at, message);
        }));
    attachments.push_back(at);
    return at;
  }

  // Intake goes in two steps. take_in checks the frame and claims its id, and gives nothing back
  // when the frame is dropped; admit then takes a place in the pool and starts the task that the
  // callback returns.
  void on_request(Attachment& at, const desktop_core::json::Value& message) {
    const intake::IntakeRules rules{&lines, 8s};
    auto taken = intake::take_in<wire::TtsTokenRequest>(message, rules, *clock, *at.link, at.transport, at.pending);
    if (!taken) return;
    // The clock moves only when a test advances it, so the deadline can be compared exactly.
    EXPECT_EQ(taken->deadline, clock->now() + 8s);
    intake::admit(std::move(*taken), at.in_flight, rules, form, at.link, clock,
                  [&](wire::TtsTokenRequest request, rt::Instant, intake::ReplySlot slot, rt::CancelToken token) {
                    EXPECT_EQ(slot.id(), request.id);
                    EXPECT_FALSE(token.is_cancelled());
                    // The map and the task share this object, so let_go can erase the map entry
                    // before the task has woken up.
                    auto task_hold = std::make_shared<Held>();
                    held[request.id] = task_hold;
                    return hold(task_hold, std::move(slot));
                  });
  }

  // Replies are sent by work on the io_context, so it is drained first. sent() hands over only
  // what came since it was last asked.
  std::vector<std::string> answers(const vq_bridge_test::Link& on) {
    vq_test::drain(io);
    return on.sent();
  }
  std::vector<std::string> answers() { return answers(wire); }
  void let_go(const std::string& id, Then then = Then::answer_ok) {
    // Set before the cancel, because the task reads it as soon as it wakes. An id that was not
    // admitted makes at() throw, which fails the test.
    held.at(id)->then = then;
    held.at(id)->release.cancel();
    held.erase(id);
  }
  std::uint64_t in_flight(std::size_t attachment = 0) const { return attachments.at(attachment)->in_flight->in_use(); }

  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  // Built from io and clock, so it must stay declared after them. It shares its name with the
  // namespace alias, but a name before :: is looked up among namespaces and types only, so
  // wire::TtsTokenRequest still works inside the fixture.
  vq_bridge_test::Link wire{io, clock};
  std::vector<std::shared_ptr<Attachment>> attachments;
  std::map<std::string, std::shared_ptr<Held>> held;
};

TEST_F(RequestIntake, IdsAndFramesAreCheckedBeforeAdmission) {
  std::string three_byte;
  // Shows that the limit counts bytes: 43 characters would be well within 128, but at three bytes
  // each they come to 129.
  for (int i = 0; i < 43; ++i) three_byte += "\xE2\x82\xAC";  // 129 bytes
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
    bool admitted;
  } rows[] = {
      {"an id of 128 bytes", request(std::string(128, 'a')), {}, true},
      {"an id of 129 bytes", request(std::string(129, 'b')), {line("over-long id dropped")}, false},
      {"43 three-byte characters", request(three_byte), {line("over-long id dropped")}, false},
      {"an empty id", request(""), {line("invalid dropped")}, false},
      {"no id", R"({"type":"tts-token-request"})", {line("invalid dropped")}, false},
      {"an id that is a number", R"({"type":"tts-token-request","id":7})", {line("invalid dropped")}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    clock->advance(61s);  // past every line's throttle window
    // The request admitted by the first row is never let go and keeps its place, so each row is
    // compared with the count just before it.
    const std::uint64_t before = in_flight();
    wire.deliver(row.message);
    EXPECT_EQ(logs.lines(), row.lines);
    EXPECT_EQ(in_flight(), before + (row.admitted ? 1 : 0));
  }
  // The clock has moved far beyond the 8 s deadline of the admitted request, and still nothing is
  // sent: the deadline is only handed to the callback, which ignores it here.
  EXPECT_THAT(answers(), IsEmpty());
}

TEST_F(RequestIntake, DuplicatesAndAFullGateAreDroppedAndTheirIdsComeBack) {
  for (const char* id : {"a", "b", "c", "d"}) wire.deliver(request(id));
  // All four places are taken as well, yet this is logged as a duplicate: the id is checked before
  // a place is asked for.
  wire.deliver(request("a"));
  wire.deliver(request("e"));
  EXPECT_THAT(logs.lines(), ElementsAre(line("duplicate dropped"), line("too many dropped")));
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_THAT(answers(), IsEmpty());

  let_go("a");
  // The task also tried to answer with "second", and only the first reply was sent.
  EXPECT_THAT(answers(), ElementsAre(R"({"type":"test-response","id":"a","ok":true,"error":"none"})"));
  EXPECT_EQ(in_flight(), 3u);
  wire.deliver(request("e"));  // the refused id was free at once
  EXPECT_EQ(in_flight(), 4u);
  let_go("b");
  wire.deliver(request("a"));  // the answered id is free again
  EXPECT_EQ(in_flight(), 4u);
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST_F(RequestIntake, TheLimitsArePerTransport) {
  vq_bridge_test::Link second{io, clock};
  attach(second);
  for (const char* id : {"a", "b", "c", "d"}) {
    wire.deliver(request(id));
    // Eight requests are held in all, four on each transport; a shared pool of four would have
    // refused half of them.
    second.deliver(request(std::string(id) + "2"));
  }
  EXPECT_EQ(in_flight(0), 4u);
  EXPECT_EQ(in_flight(1), 4u);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(RequestIntake, ADroppedOrPanickingTaskAnswersNetworkOnce) {
  wire.deliver(request("a"));
  wire.deliver(request("b"));
  let_go("a", Then::drop);
  let_go("b", Then::panic);
  // Neither task answered. The replies come from their slots as the frames are destroyed, one for
  // each request.
  EXPECT_THAT(answers(), ElementsAre(error_reply("a", "network"), error_reply("b", "network")));
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(RequestIntake, AnEndedLinkSendsNothingAndFreesTheIdAndTheSlot) {
  wire.deliver(request("a"));
  wire.transport->hard_close();
  // The close reaches the tasks through the io_context, so they are stopped during this drain.
  vq_test::drain(io);
  EXPECT_EQ(in_flight(), 0u) << "the link's end stops the task, and its slot goes with it";
  EXPECT_THAT(answers(), IsEmpty());
  wire.deliver(request("b"));  // taken in no more
  EXPECT_EQ(in_flight(), 0u);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(ReplySlot, TheFallbackAndTheUnbuiltLine) {
  asio::io_context io;
  vq_test::LogCapture logs;
  auto clock = vq_bridge_test::later_clock();
  vq_bridge_test::Link wire{io, clock};
  auto link = bridges::TransportLink::make(*wire.transport, io.get_executor());
  bridge::PendingRequests pending;
  auto pool = bridge::SlotPool::make(2);
  // Stands for a payload that cannot be encoded, which makes the slot turn to its fallback reply.
  const auto refuse = [](std::string_view) -> frames::ReplyPayload { return std::unexpected(frames::NoFrame::refused); };
  {
    // The slot takes over both the claimed id and the place in the pool, and gives them back when
    // it is destroyed at the end of the block.
    intake::ReplySlot slot(wire.transport, link, *pending.insert("x"), *pool->try_take(), form, clock);
    // True means that this call settled the slot, not that its own payload was sent; here
    // "bad_response" goes out instead, and later answers are turned away.
    EXPECT_TRUE(slot.answer(refuse));
    EXPECT_FALSE(slot.answer_error("later"));
    EXPECT_TRUE(slot.answered());
  }
  // The comma makes the drain run before the replies are read. There is no "network" reply after
  // the block, since the slot had been answered.
  EXPECT_THAT((vq_test::drain(io), wire.sent()), ElementsAre(error_reply("x", "bad_response")));
  {
    // An empty id is refused by every encoder: the fallback fails too.
    intake::ReplySlot slot(wire.transport, link, *pending.insert(""), *pool->try_take(), form, clock);
    // Still true although nothing can be sent: the attempt uses up the slot, and the only trace is
    // the log line checked below.
    EXPECT_TRUE(slot.answer(refuse));
  }
  EXPECT_THAT((vq_test::drain(io), wire.sent()), IsEmpty());
  // Only the empty id logs this line; for "x" the fallback could be built, so nothing was logged.
  EXPECT_THAT(logs.lines(), ElementsAre(line("reply could not be built")));
  EXPECT_EQ(pool->in_use(), 0u);
  EXPECT_TRUE(pending.insert("x").has_value()) << "the id was given back";
}

}  // namespace
