// The bridge set: its attach to each worker transport (the bridges in their order, the ready messages, the four
// throttled lines) and the exit's drain of its services.

#include "core/bridge/bridges/bridges.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/rt/spawn.hpp"
#include "tests/core/bridge/link_fixture.hpp"
#include "tests/support/io_drive.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace bridges = desktop_core::bridge::bridges;
namespace relay = desktop_core::bridge::relay;
namespace bridge_scope = desktop_core::bridge::scope;
namespace rt = desktop_core::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::string_view kTranslateReady = R"({"type":"translate-fetch-bridge-ready"})";
constexpr std::string_view kRelayReady = R"({"type":"relay-bridge-ready"})";

// Records which bridge was attached, in order.
class Recorder final : public bridges::TransportBridge {
 public:
  // The order vector is shared by the recorders of one set, so its entries show the sequence
  // across bridges and not just the calls to one of them.
  Recorder(std::string name, std::shared_ptr<std::vector<std::string>> order)
      : name_(std::move(name)), order_(std::move(order)) {}
  void attach(const std::shared_ptr<bridges::TransportLink>& link,
              const std::shared_ptr<desktop_core::ipc::transport::Transport>&) override {
    // An ended link would be recorded as "tts over" instead of "tts". The tests that compare the
    // order expect the bare names, so a bridge handed a dead link fails them.
    order_->push_back(name_ + (link->is_over() ? " over" : ""));
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::string>> order_;
};

// Stands in for the work of opening a relay: it stays pending until the token is cancelled and
// then answers with no relay. The token comes by value, so the coroutine frame holds its own
// handle. No test here cancels it, so an opening relay ends only when the service stops it.
asio::awaitable<std::optional<relay::OpenedRelay>> hold(rt::CancelToken release,
                                                       [[maybe_unused]] relay::RelayTask& task) {
  (void)co_await release.cancelled();
  co_return std::nullopt;
}

struct BridgeSet : testing::Test {
  // Without cloud bridges the set receives an empty CloudBridges and has to make do with what it
  // builds itself. With them, four recorders take the places, and these register no routes.
  std::shared_ptr<bridges::Bridges> make(bool with_cloud) {
    desktop_core::bridge::bridges::BridgeInputs in;
    in.runtime = io.get_executor();
    in.monotonic = clock;
    bridges::CloudBridges cloud;
    if (with_cloud) {
      cloud = {std::make_shared<Recorder>("entitlement", order), std::make_shared<Recorder>("translate", order),
               std::make_shared<Recorder>("tts", order), std::make_shared<Recorder>("voice", order)};
    }
    // The lambda captures the fixture and reads its token at each open, so no relay may be opened
    // once the fixture is gone.
    relay::RelayOpen open = [this](relay::RelayTask& task) { return hold(release, task); };
    return bridges::Bridges::make(std::move(in), std::move(cloud), {std::move(open)});
  }
  // Messages leave through work queued on io, so that has to run before the link is asked. A
  // second call on the same link returns only what came since the first, which lets a test prove
  // that nothing more was sent.
  std::vector<std::string> sent(const vq_bridge_test::Link& on) {
    vq_test::drain(io);
    return on.sent();
  }
  // The relay's open request serves as the sign that an attach registered routes, since the
  // recorders register none.
  bool routed(const vq_bridge_test::Link& on) const {
    return on.transport->dispatcher()->has_route("relay-open-request");
  }

  // Declared first and so destroyed last: coroutine frames still held by the context go after the
  // other members.
  asio::io_context io;
  vq_test::LogCapture logs;
  std::shared_ptr<rt::VirtualClock> clock = vq_bridge_test::later_clock();
  std::shared_ptr<std::vector<std::string>> order = std::make_shared<std::vector<std::string>>();
  rt::CancelToken release;
};

TEST_F(BridgeSet, EachTransportGetsItsBridgesInOrderAndBothReadyMessagesOnce) {
  const auto set = make(true);
  vq_bridge_test::Link first{io, clock};
  vq_bridge_test::Link second{io, clock};
  set->attach(first.transport);
  set->attach(second.transport);
  // Both attaches write to one vector, so eight entries in two equal runs of four show the same
  // bridge order for each transport.
  EXPECT_THAT(*order,
              ElementsAre("entitlement", "translate", "tts", "voice", "entitlement", "translate", "tts", "voice"));
  EXPECT_TRUE(routed(first));
  EXPECT_THAT(sent(first), ElementsAre(kTranslateReady, kRelayReady));
  EXPECT_THAT(sent(second), ElementsAre(kTranslateReady, kRelayReady));

  // A repeated attach must change nothing: no new message, still eight entries, and a single
  // warning as the only trace.
  set->attach(first.transport);
  EXPECT_THAT(sent(first), IsEmpty());
  EXPECT_EQ(order->size(), 8u);
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::bridge::bridges: bridges attached twice to one "
                                        "transport; ignored suppressed=0"));
}

// An empty CloudBridges leaves the translate place vacant, and a bridge that is not there must not
// be announced to the worker. The relay belongs to the set itself, so its message still goes out.
TEST_F(BridgeSet, WithoutTheTranslateBridgeOnlyTheRelayIsAnnounced) {
  const auto set = make(false);
  vq_bridge_test::Link wire{io, clock};
  set->attach(wire.transport);
  EXPECT_THAT(sent(wire), ElementsAre(kRelayReady));
}

// No voice bridge is passed in, so the three routes found here can come only from the one the set
// made.
TEST_F(BridgeSet, TheSetBuildsItsOwnVoiceBridge) {
  const auto set = make(false);
  vq_bridge_test::Link wire{io, clock};
  set->attach(wire.transport);
  for (const char* type : {"voice-ticket-request", "voice-catalog-request", "voice-preview-request"}) {
    EXPECT_TRUE(wire.transport->dispatcher()->has_route(type)) << type;
  }
}

// A given recorder takes over the tts place and registers nothing, so both routes are missing
// then. The set's own bridge would have registered them. The accessor returns a bridge in both
// cases, whichever one is attached.
TEST_F(BridgeSet, TheSetsOwnTtsBridgeRoutesBothTtsKindsUnlessOneIsGiven) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "a tts bridge given" : "the set's own");
    const auto set = make(given);
    EXPECT_NE(set->tts(), nullptr);
    vq_bridge_test::Link wire{io, clock};
    set->attach(wire.transport);
    const auto& dispatcher = *wire.transport->dispatcher();
    EXPECT_EQ(dispatcher.has_route("tts-token-request"), !given);
    EXPECT_EQ(dispatcher.has_route("tts-usage"), !given);
  }
}

// The first attach finds the link over, so it touches no bridge, but it still remembers the
// transport. The second call therefore logs "attached twice" and not "already over" again.
TEST_F(BridgeSet, AnEndedTransportGetsNoRoutesAndCountsAsAttached) {
  const auto set = make(true);
  vq_bridge_test::Link wire{io, clock};
  wire.transport->hard_close();
  set->attach(wire.transport);
  set->attach(wire.transport);
  EXPECT_THAT(*order, IsEmpty());
  EXPECT_FALSE(routed(wire));
  EXPECT_THAT(sent(wire), IsEmpty());
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::bridge::bridges: bridges not attached: the transport is already over "
                          "suppressed=0",
                          "WARN desktop_core::bridge::bridges: bridges attached twice to one transport; ignored "
                          "suppressed=0"));
}

// Routes and messages are independent steps: all four recorders and the relay route are in place
// although neither message could be queued. Each refused message has a warning of its own.
TEST_F(BridgeSet, ARefusedReadyMessageKeepsTheRoutes) {
  const auto set = make(true);
  vq_bridge_test::Link wire{io, clock};
  wire.transport->retire();  // its writer refuses everything; the link is not over
  set->attach(wire.transport);
  EXPECT_TRUE(routed(wire));
  EXPECT_EQ(order->size(), 4u);
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::bridge::bridges: translate-fetch-bridge-ready could not be queued "
                          "suppressed=0",
                          "WARN desktop_core::bridge::bridges: relay-bridge-ready could not be queued suppressed=0"));
}

TEST_F(BridgeSet, TheDrainStopsTheRelaysThroughTheirDrainSignalAndRefusesNewOnes) {
  const auto set = make(false);
  vq_bridge_test::Link wire{io, clock};
  set->attach(wire.transport);
  wire.deliver(R"({"type":"relay-open-request","reqId":"r1","sessionNonce":"123e4567-e89b-12d3-a456-426614174000",)"
               R"("direction":"in"})");
  vq_test::drain(io);
  // The opener never returns, so the session of r1 stays counted until the drain below stops it.
  EXPECT_EQ(set->relay().limits().sessions->in_use(), 1u);

  // The virtual clock is not advanced, so the one second cannot run out. That the drain finishes
  // at all shows that the relay gave way to the drain signal and not to the time limit.
  auto drained = rt::spawn(io.get_executor(), set->drain_bridge_services(1s), {"tests", "drain escaped"});
  vq_test::drain(io);
  ASSERT_TRUE(drained.finished());
  const bridge_scope::ServicesDrain answer = drained.take()->value();
  EXPECT_FALSE(answer.timed_out);
  EXPECT_EQ(set->relay().limits().sessions->in_use(), 0u);
  // The cut signal stays untouched, since the relay had ended before a cut was needed.
  EXPECT_FALSE(set->scope()->cut_signal().is_cancelled());

  wire.deliver(R"({"type":"relay-open-request","reqId":"r2","sessionNonce":"123e4567-e89b-12d3-a456-426614174000",)"
               R"("direction":"in"})");
  // This is the first read of the wire in this test, so the ready message from the attach is still
  // in it. The request r1 got no message of its own, while r2 is refused with an error that
  // carries its reqId.
  EXPECT_THAT(sent(wire),
              ElementsAre(kRelayReady, R"({"code":"relay_unavailable","reqId":"r2","type":"relay-open-error"})"));
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::bridge::relay: relay open refused: the bridges are "
                                        "draining suppressed=0"));
}

}  // namespace

namespace {

namespace identity = desktop_core::bridge::identity;

class FixedReader final : public identity::FingerprintReader {
 public:
  std::expected<std::string, identity::ReadFailure> read() const override { return std::string(64, 'e'); }
};

// A source that is not a FingerprintReader. The identity cannot read through it and must answer
// with a failure, just as it does for a null source.
class OpaqueSource final : public desktop_core::bridge::identity::FingerprintSource {};

TEST(BridgeSetIdentity, TheOneIdentityHoldsTheDeviceIdAndReadsThroughTheInputsReader) {
  using Answer = std::expected<std::string, identity::Unavailable>;
  const struct {
    std::shared_ptr<desktop_core::bridge::identity::FingerprintSource> source;
    Answer expected;
  } cases[] = {
      {std::make_shared<FixedReader>(), std::string(64, 'e')},
      {std::make_shared<OpaqueSource>(), std::unexpected(identity::Unavailable::failed)},
      {nullptr, std::unexpected(identity::Unavailable::failed)},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    rt::BlockingPool pool(1, "test-pool");
    desktop_core::bridge::bridges::BridgeInputs in;
    in.runtime = io.get_executor();
    in.monotonic = vq_bridge_test::later_clock();
    in.device_id = "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c";
    in.fingerprint = c.source;
    in.blocking = &pool;
    const auto set = bridges::Bridges::make(std::move(in));
    EXPECT_EQ(set->identity()->device_id(), "5b1f0c8e-3a2d-4e9f-8b7c-6d5e4f3a2b1c");
    auto read = rt::spawn(io.get_executor(), set->identity()->fingerprint(), {"tests::bridges", "the read panicked"});
    // The read goes to a pool thread and its result returns to io, so both have to be driven until
    // neither has work left.
    ASSERT_TRUE(vq_test::settle(io, pool));
    auto outcome = read.take();
    // Three layers are opened here: the optional says whether the task ended, the expected inside
    // it whether it ended without a panic, and the innermost value is the answer with the
    // fingerprint or the reason for its absence.
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(**outcome, c.expected);
  }
}

}  // namespace
