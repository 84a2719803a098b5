// The relay bridge's intake through a transport's dispatcher: every way a relay-open-request is dropped, refused
// or admitted, the limits shared by every transport, and the relay task's stop signals.

#include "core/bridge/relay/relay_bridge.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace relay = desktop_core::bridge::relay;
namespace bridges = desktop_core::bridge::bridges;
namespace scope = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// Lower-case hex with its dashes at 8, 13, 18 and 23. Rows that need a faulty nonce pass their
// own.
constexpr std::string_view kNonce = "123e4567-e89b-12d3-a456-426614174000";

// The texts are pasted in without JSON escaping, so an argument must already be valid inside a
// JSON string, and `more` must be empty or start with a comma.
std::string request(std::string_view req_id, std::string_view nonce = kNonce, std::string_view more = "",
                    std::string_view direction = "in") {
  return std::string(R"({"type":"relay-open-request","reqId":")") + std::string(req_id) + R"(","sessionNonce":")" +
         std::string(nonce) + R"(","direction":")" + std::string(direction) + "\"" + std::string(more) + "}";
}
// A request whose form is right but whose combination is refused, so it yields a denial that needs
// no limit to be full.
std::string multi_out(std::string_view req_id) { return request(req_id, kNonce, R"(,"sttMode":"multi")", "out"); }

std::string error_for(std::string_view req_id) {
  return std::string(R"({"code":"relay_unavailable","reqId":")") + std::string(req_id) +
         R"(","type":"relay-open-error"})";
}

// A denial line ends without a suppressed count when nothing was held back, unlike the warnings,
// which end in "suppressed=0". A test that expects a count puts it in `rest`.
std::string denied(std::string_view reason, std::string_view rest = "") {
  return "INFO desktop_core::bridge::relay: relay open denied reason=" + std::string(reason) + std::string(rest);
}
// The rest of a denial line of an admitted-form request from the fixture's nonce.
std::string with_nonce(std::string_view direction = "in") {
  return " correlation_id=" + std::string(kNonce) + " direction=" + std::string(direction) + " code=relay_unavailable";
}

// How the relay open of a test's relay tasks behaves.
enum class Open {
  unavailable,    // the interim open: answers relay-open-error at once
  holds,          // keeps every hold until the test releases it, then fails
  keeps_channel,  // gives back its session slot and reqId at once, keeps its channel slot until released
  lands           // opens the transport's next relay channel at once; the session keeps every hold until
                  // released
};

// Takes the token by value, so replacing the fixture's `release` later does not change what a
// suspended open waits for. It leaves the task's holds alone; they go back when the task ends.
asio::awaitable<std::optional<relay::OpenedRelay>> hold_until(rt::CancelToken release,
                                                             [[maybe_unused]] relay::RelayTask& task) {
  (void)co_await release.cancelled();
  co_return std::nullopt;
}

asio::awaitable<std::optional<relay::OpenedRelay>> keep_channel_until(rt::CancelToken release,
                                                                     relay::RelayTask& task) {
  { desktop_core::bridge::PoolSlot ended = std::move(task.holds.session); }
  // From here on the reqId may be used again on this transport although the task is still running
  // and holding its channel slot.
  task.holds.pending.release();
  (void)co_await release.cancelled();
  co_return std::nullopt;
}

// Takes a real channel from the transport, so its number follows the transport's own count. The
// request stays empty and there is no close notifier, since the session used here looks at the
// channel number alone.
asio::awaitable<std::optional<relay::OpenedRelay>> land(relay::RelayTask& task) {
  auto channel = task.transport->open_relay_channel();
  if (!channel) co_return std::nullopt;
  co_return relay::OpenedRelay{{}, std::move(*channel), std::nullopt, task.relay->clock->now()};
}

// `opened` is taken by value, so the relay channel lives in this coroutine's frame until the
// session ends. The channel number is recorded when the session starts to run, which lets a test
// see it while the session is still held.
asio::awaitable<void> session_until(rt::CancelToken release, std::shared_ptr<std::vector<std::uint32_t>> ran,
                                    [[maybe_unused]] relay::RelayTask& task, relay::OpenedRelay opened) {
  ran->push_back(opened.channel.channel);
  (void)co_await release.cancelled();
}

// One transport attached to a relay bridge whose open and session steps are played by the fixture.
// `open` picks how an open behaves and `release` ends those that hold. Nothing runs until the
// io_context is drained, so a test can look at the state between admission and the start of the
// task.
struct RelayIntake : testing::Test {
  RelayIntake() { relay.attach(link, wire.transport, bridge_scope); }

  // Attaches the relay bridge to a further transport.
  std::shared_ptr<bridges::TransportLink> attach(vq_bridge_test::Link& other) {
    auto other_link = bridges::TransportLink::make(*other.transport, io.get_executor());
    relay.attach(other_link, other.transport, bridge_scope);
    return other_link;
  }
  // What the host answered since the last call, once every task has run.
  std::vector<std::string> answers(const vq_bridge_test::Link& on) {
    vq_test::drain(io);
    return on.sent();
  }
  std::vector<std::string> answers() { return answers(wire); }
  std::uint64_t sessions() const { return relay.limits().sessions->in_use(); }
  std::uint64_t channels() const { return relay.limits().channels->in_use(); }
  // Ends the holding opens; a fresh release token holds the next ones.
  void release_all() {
    // The fresh token is put in place before the old one is cancelled, so an open that starts from
    // now on waits for the new one and does not end at once.
    std::exchange(release, rt::CancelToken()).cancel();
    vq_test::drain(io);
  }

  relay::RelayOpen open_step() {
    return [this](relay::RelayTask& task) -> asio::awaitable<std::optional<relay::OpenedRelay>> {
      // `open` is read when the task calls the step, not when the request is delivered, so a
      // change made between `deliver` and the drain still applies.
      switch (open) {
        case Open::holds: return hold_until(release, task);
        case Open::keeps_channel: return keep_channel_until(release, task);
        case Open::lands: return land(task);
        case Open::unavailable: break;
      }
      // Reached through `Open::unavailable`. The lambda is no coroutine; it returns the awaitable
      // of the chosen open, so its captures are not needed once the open is suspended.
      return relay::open_unavailable(task);
    };
  }
  relay::RelaySession session_step() {
    return [this](relay::RelayTask& task, relay::OpenedRelay opened) {
      return session_until(release, sessions_ran, task, std::move(opened));
    };
  }

  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  vq_bridge_test::Link wire{io, clock};
  std::shared_ptr<scope::BridgeScope> bridge_scope = std::make_shared<scope::BridgeScope>(io.get_executor(), clock);
  std::shared_ptr<bridges::TransportLink> link = bridges::TransportLink::make(*wire.transport, io.get_executor());
  Open open = Open::holds;
  rt::CancelToken release;
  // The relay channel of each session that ran.
  std::shared_ptr<std::vector<std::uint32_t>> sessions_ran = std::make_shared<std::vector<std::uint32_t>>();
  relay::RelayBridge relay{clock, {open_step(), session_step()}};
};

TEST_F(RelayIntake, EachRequestIsDroppedRefusedOrAdmittedAsItsFormSays) {
  // A character outside the Basic Multilingual Plane counts two UTF-16 units.
  std::string astral;
  // 1024 characters of two units make 2048, and the "q" added in the row makes 2049. Counted as
  // characters the text would be only 1025 long and would pass.
  for (int i = 0; i < 1024; ++i) astral += "\xF0\x9F\x98\x80";
  // Admitted rows keep their session to the end of the test, because `open` is `holds`. There are
  // three of them, and a fifth would be refused by the live cap instead of being judged by its
  // form.
  const struct {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
    std::string answered;  // the reqId of its relay-open-error "relay_unavailable", or none
    bool admitted;         // a relay task holds a session
  } rows[] = {
      {"a reqId of 65 bytes", request(std::string(65, 'a')), {}, "", false},
      {"an empty reqId", request(""), {}, "", false},
      {"a reqId with a blank", request("r 1"), {}, "", false},
      {"a reqId of 64 bytes", request(std::string(64, 'b')), {}, "", true},
      {"no sessionNonce", R"({"type":"relay-open-request","reqId":"r2","direction":"in"})",
       {"WARN desktop_core::bridge::relay: invalid relay-open-request dropped suppressed=0"}, "", false},
      {"an upper-case nonce", request("r3", "123E4567-E89B-12D3-A456-426614174000"), {}, "", true},
      {"no \"-\" at 23", request("r4", "123e4567-e89b-12d3-a4560426614174000"),
       {denied("bound:session_nonce", " direction=in code=relay_unavailable")}, "r4", false},
      {"listenParams of 2048 units", request("r5", kNonce, R"(,"listenParams":")" + std::string(2048, 'q') + "\""),
       {}, "", true},
      {"listenParams of 2049 units", request("r6", kNonce, R"(,"listenParams":")" + astral + "q\""),
       {denied("bound:listen_params", " direction=in code=relay_unavailable")}, "r6", false},
      {"multi with out", multi_out("r7"), {denied("multi_out", with_nonce("out"))}, "r7", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    const std::uint64_t before = sessions();
    wire.deliver(row.message);
    // Compared before anything is drained: the intake judges a request and writes its line within
    // `deliver`, not in the task.
    EXPECT_EQ(logs.lines(), row.lines);
    if (row.answered.empty()) {
      EXPECT_THAT(answers(), IsEmpty());
    } else {
      EXPECT_THAT(answers(), ElementsAre(error_for(row.answered)));
    }
    EXPECT_EQ(sessions(), before + (row.admitted ? 1 : 0));
    // An admission takes one slot of each kind, and a refusal must leave neither behind.
    EXPECT_EQ(channels(), sessions());
  }
}

TEST_F(RelayIntake, ADuplicateIsDroppedWhilePendingAndTakenOnceReleased) {
  wire.deliver(request("r1"));
  EXPECT_THAT(answers(), IsEmpty());
  // A duplicate gets no answer at all. An error carrying this reqId would reach the worker as the
  // answer to the first request, which is still pending.
  wire.deliver(request("r1"));
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::bridge::relay: duplicate relay-open-request reqId dropped suppressed=0"));
  EXPECT_EQ(sessions(), 1u) << "the earlier request is not touched";

  release_all();
  EXPECT_EQ(sessions(), 0u);
  wire.deliver(request("r1"));
  EXPECT_EQ(sessions(), 1u) << "released with its relay";

  // A refused request gives its reqId back at once.
  wire.deliver(multi_out("r2"));
  EXPECT_THAT(answers(), ElementsAre(error_for("r2")));
  // Were "r2" still pending after its refusal, this request would be dropped as a duplicate and
  // the count would stay at one.
  wire.deliver(request("r2"));
  EXPECT_EQ(sessions(), 2u);
}

TEST_F(RelayIntake, TheFifthLiveRelayAndTheNinthUnreleasedChannelAreRefusedWithoutTakingAnOpenRateInstant) {
  for (const char* id : {"s1", "s2", "s3", "s4"}) wire.deliver(request(id));
  wire.deliver(request("s5"));
  EXPECT_THAT(answers(), ElementsAre(error_for("s5")));
  EXPECT_EQ(sessions(), 4u);
  EXPECT_EQ(channels(), 4u);
  release_all();

  open = Open::keeps_channel;  // ended relays whose channels the worker link has not released yet
  for (int i = 1; i <= 8; ++i) {
    wire.deliver(request("c" + std::to_string(i)));
    // Each task has to run before the next request comes, since it is the task that gives the
    // session slot back. Without the drain the fifth request would meet the cap of four sessions,
    // not the cap of eight channels.
    vq_test::drain(io);
  }
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(channels(), 8u);
  wire.deliver(request("c9"));
  EXPECT_THAT(answers(), ElementsAre(error_for("c9")));
  EXPECT_EQ(sessions(), 0u) << "the session slot taken first was given back";
  // Both limits are reported with the same reason, so the log alone does not tell which one was
  // full; the counts above do.
  EXPECT_THAT(logs.lines(), ElementsAre(denied("live_cap", with_nonce()), denied("live_cap", with_nonce())));
  release_all();

  // 12 admissions so far: 18 more fill the window, the refusals took no instant.
  open = Open::unavailable;
  // 4 held opens and 8 with a kept channel are the 12 admissions, and 12 + 18 = 30 fills the rate
  // limit. Had s5 and c9 taken an instant each, the last two of these 18 would be refused. The
  // clock stands still throughout, so no instant leaves the window.
  logs.clear();
  for (int i = 1; i <= 18; ++i) {
    wire.deliver(request("u" + std::to_string(i)));
    vq_test::drain(io);
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
  wire.deliver(request("u19"));
  EXPECT_THAT(logs.lines(), ElementsAre(denied("open_rate", with_nonce())));
}

TEST_F(RelayIntake, TheThirtyFirstAdmissionInSixtySecondsIsRefusedAndOneIsAdmittedSixtySecondsAfterTheFirst) {
  open = Open::unavailable;
  for (int i = 1; i <= 30; ++i) {
    wire.deliver(request("a" + std::to_string(i)));
    EXPECT_THAT(answers(), ElementsAre(error_for("a" + std::to_string(i)))) << "answered by the interim open";
    // Admissions fall at 0 s, 1 s and so on up to 29 s, and the clock stands at 30 s after the
    // loop. Adding 29 s gives 59 s, when all thirty still count; one second more and the first has
    // left the window.
    clock->advance(1s);
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
  clock->advance(29s);  // 59 s after the first
  wire.deliver(request("a31"));
  EXPECT_THAT(answers(), ElementsAre(error_for("a31")));
  // The answer to a31 reads the same as the answers of the interim open, so this line is what
  // proves the refusal.
  EXPECT_THAT(logs.lines(), ElementsAre(denied("open_rate", with_nonce())));
  EXPECT_EQ(sessions(), 0u) << "both slots back";
  EXPECT_EQ(channels(), 0u);

  logs.clear();
  clock->advance(1s);
  // With an open that holds, an admission shows as a session in use and no answer, which cannot be
  // mistaken for a refusal.
  open = Open::holds;
  wire.deliver(request("a32"));
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_EQ(sessions(), 1u);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(RelayIntake, AFourthDenialLineOfAReasonInAWindowIsHeldBackAndCountedInTheNextWindowsFirst) {
  for (const char* id : {"s1", "s2", "s3", "s4"}) wire.deliver(request(id));
  // The four sessions above fill the cap, so x1 to x4 are all refused for one reason. Three lines
  // are written and the fourth is only counted.
  for (const char* id : {"x1", "x2", "x3", "x4"}) wire.deliver(request(id));
  EXPECT_EQ(answers().size(), 4u) << "every refusal is answered";
  EXPECT_EQ(logs.lines().size(), 3u);
  clock->advance(60s);
  logs.clear();
  // The first four relays are still held, so x5 is refused for the same reason. Its line opens the
  // new window and carries the one held back.
  wire.deliver(request("x5"));
  EXPECT_THAT(logs.lines(), ElementsAre(denied("live_cap", with_nonce() + " suppressed=1")));
}

TEST_F(RelayIntake, WhileTheBridgesDrainARequestIsRefusedAndTheCountsStay) {
  // A closed gate takes no new task, so the request is refused at the last step and its session
  // slot, channel slot and reqId all have to be given back.
  bridge_scope->gate().close();
  wire.deliver(request("d1"));
  EXPECT_THAT(answers(), ElementsAre(error_for("d1")));
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::bridge::relay: relay open refused: the bridges are "
                                        "draining suppressed=0"));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(channels(), 0u);
  EXPECT_EQ(bridge_scope->gate().value().count, 0u);
  wire.deliver(request("d1"));
  EXPECT_THAT(answers(), ElementsAre(error_for("d1"))) << "its reqId was given back";
}

TEST_F(RelayIntake, TwoTransportsShareTheLimitsButNotTheirPendingIds) {
  vq_bridge_test::Link second{io, clock};
  const auto second_link = attach(second);
  // The same two ids are pending on both transports at once, which takes the shared cap to 2 + 2 =
  // 4. The next request is then refused on the second transport, and the answer goes there alone.
  wire.deliver(request("r1"));
  wire.deliver(request("r2"));
  second.deliver(request("r1"));
  second.deliver(request("r2"));
  EXPECT_EQ(sessions(), 4u);
  second.deliver(request("r3"));
  EXPECT_THAT(answers(second), ElementsAre(error_for("r3")));
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre(denied("live_cap", with_nonce())));
  release_all();
}

TEST_F(RelayIntake, AttachedTwiceTheRouteStaysOne) {
  relay.attach(link, wire.transport, bridge_scope);
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::bridge::relay: relay bridge attached twice to one "
                                        "transport; ignored suppressed=0"));
  open = Open::unavailable;
  // One answer to one request shows that the second attach added no further handler.
  wire.deliver(request("r1"));
  EXPECT_THAT(answers(), ElementsAre(error_for("r1")));
}

TEST_F(RelayIntake, OnceTheLinkIsOverRequestsAreDroppedWithoutALine) {
  link->end_token().cancel();
  // The link's end is checked before the reqId is noted, so a request that comes too late leaves
  // nothing behind and the same one sent again gives no duplicate line.
  wire.deliver(request("r1"));
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_EQ(sessions(), 0u);
  wire.deliver(request("r1"));
  EXPECT_THAT(logs.lines(), IsEmpty()) << "never pending, so no duplicate";
}

TEST_F(RelayIntake, ARelayTaskEndsAtEitherStopSignalAndAnswersNothingOnceOneFired) {
  // The link's end before the task ran: no answer, the holds back.
  open = Open::unavailable;
  wire.deliver(request("e1"));
  // Not drained yet: the request is admitted and holds its slots, but its task has not started.
  // The signal on the next line therefore meets a task that has still to run.
  EXPECT_EQ(sessions(), 1u);
  link->end_token().cancel();
  EXPECT_THAT(answers(), IsEmpty());
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(bridge_scope->gate().value().count, 0u);

  // The drain signal ends a relay although its service waits for the cut only.
  vq_bridge_test::Link second{io, clock};
  const auto second_link = attach(second);
  open = Open::holds;
  second.deliver(request("h1"));
  vq_test::drain(io);
  EXPECT_EQ(bridge_scope->gate().value().count, 1u);
  // The held open waits for `release` alone, so it can end here only because the task itself is
  // cancelled at the drain signal.
  bridge_scope->drain_signal().cancel();
  vq_test::drain(io);
  EXPECT_EQ(bridge_scope->gate().value().count, 0u);
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(channels(), 0u);
  // The relay ended at the drain signal alone, with the scope's later cut not needed.
  EXPECT_FALSE(bridge_scope->cut_signal().is_cancelled());
}

TEST_F(RelayIntake, AnOpenThatLandsRunsTheSessionWhichEndsTheRelayInItsOwnTime) {
  open = Open::unavailable;
  wire.deliver(request("f1"));
  EXPECT_THAT(answers(), ElementsAre(error_for("f1")));
  EXPECT_THAT(*sessions_ran, IsEmpty()) << "a failed open runs no session";

  open = Open::lands;
  wire.deliver(request("l1"));
  EXPECT_THAT(answers(), IsEmpty());
  // The number is 1, so the failed open of "f1" took no channel from the transport.
  EXPECT_THAT(*sessions_ran, ElementsAre(1u));
  EXPECT_EQ(sessions(), 1u);

  // Past the open, a stop signal is the session's to act on: the task does not cut it.
  bridge_scope->drain_signal().cancel();
  vq_test::drain(io);
  EXPECT_EQ(sessions(), 1u);
  release_all();
  EXPECT_EQ(sessions(), 0u);
  EXPECT_EQ(channels(), 0u);
  EXPECT_EQ(bridge_scope->gate().value().count, 0u);
}

}  // namespace
