// The analytics client: the answers of the three clients, the normal and the safe begin (once, its panic, the
// owner's start input, the extra wake), the exit flush and the teardown "analytics".

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/outbox/start_source.hpp"
#include "tests/core/analytics/client_fixture.hpp"

namespace client_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// A cleanup report that the real client can queue: the outcome removed comes without a reason,
// since the event's contract refuses a reason beside it.
const an::CleanupReport kRemoved{"9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c", an::CleanupEventRoute::bridge,
                                 an::CleanupEventScope::user, an::CleanupEventOutcome::removed, std::nullopt, 0};

// Runs one table over the three clients, whose answers alone tell them apart. The real client has
// to begin first: its row expects has_begun to be true and its cleanup report to be accepted, and
// the report needs the device that the begin binds.
TEST_F(ClientFixture, TheThreeClientsAnswerTheirTable) {
  begin();
  struct Row {
    const char* name;
    std::shared_ptr<an::AnalyticsPort> port;
    bool begun;
    bool null;
    bool unavailable;
    // The answer of report_electron_cleanup: 1 from the begun client with a device, 2 from the
    // inert client, 0 from the unavailable one. A client that began without a device answers 0 as
    // well, as the safe begin's test shows.
    std::uint8_t cleanup;
  };
  const Row rows[] = {
      {"inert", an::AnalyticsPort::null_object(), false, true, false, 2},
      {"unavailable", an::AnalyticsPort::unavailable(), false, true, true, 0},
      {"real, begun", client, true, false, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.port->has_begun(), row.begun);
    EXPECT_EQ(row.port->is_null(), row.null);
    EXPECT_EQ(row.port->is_unavailable(), row.unavailable);
    EXPECT_EQ(row.port->report_electron_cleanup(kRemoved), row.cleanup);
  }

  // The null clients take every call silently, begin nothing and flush at once.
  for (const auto& port : {an::AnalyticsPort::null_object(), an::AnalyticsPort::unavailable()}) {
    // Emptied for each port, so that the check for no lines at the end covers only the calls of
    // this round.
    logs.clear();
    Registry unused;
    port->begin(unused, device(), normal_facts(), std::nullopt);
    port->record_funnel(an::funnel::FunnelEvent::meet_joined);
    port->report_worker_error(an::WorkerErrorCode::crash_loop);
    port->report_update_refusal("a1", "3.1.0", an::UpdateFailureCode::launch_failed);
    EXPECT_FALSE(port->has_begun());
    EXPECT_THAT(unused.names, IsEmpty());
    // The flush is allowed 3 s and must use none of it: the clock reads the same before and after,
    // and the answer is a default FlushStatus.
    const rt::Instant before = clock->now();
    EXPECT_EQ(run(port->flush_at_exit(3s)), ob::FlushStatus{});
    EXPECT_EQ(clock->now(), before);
    EXPECT_THAT(logs.lines(), IsEmpty());
  }
}

// The fixture's starter only records its input, so no owner takes items away and the queue can be
// read in order: desktop_launched first, then app_start. The app_start id is the one derived from
// the type, the device id and the launch id, and cohort 5 is the bucket of that device id.
TEST_F(ClientFixture, ANormalBeginStartsTheOwnerWithTheRootFileAndQueuesTheLaunch) {
  EXPECT_FALSE(client->has_begun());
  begin();
  EXPECT_TRUE(client->has_begun());
  EXPECT_THAT(lifecycle.names, ElementsAre("analytics"));
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, dir / "launch-analytics.json") << "no activation, still the root file";
  EXPECT_THAT(queued(),
              ElementsAre(R"({"type":"desktop_launched","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                          R"("timestamp":1700000000000,"app_version":"3.0.2"})",
                          R"({"type":"app_start","event_id":"476beec6-86ad-8f82-b299-e92c0929b18d",)"
                          R"("device_id":"0f8fad5b-d9cb-469f-a165-70867728950e","timestamp":1700000000000,)"
                          R"("app_version":"3.0.2","shell":"zelmo","platform":"win32","arch":"x64","cohort":5,)"
                          R"("mode":"normal","streak":0,"config":"ok"})"));
  const an::DeviceBinding* bound = client->device_binding().get();
  ASSERT_NE(bound, nullptr);
  EXPECT_EQ(bound->device, device());
  EXPECT_EQ(bound->launch_id, kLaunch);

  // A client that does not know the data directory (the root client) starts its owner without a root file.
  owner_starts.clear();
  // data_dir stays unset, which is why the recorded start input has no root file. The outbox and
  // the registry are new ones, so this begin does not mix with the first.
  an::ClientParts root;
  root.outbox = make_outbox();
  root.constants = an::EnvelopeConstants::of("3.0.2", "win32", "x64");
  Registry other;
  an::AnalyticsClient::create(std::move(root))->begin(other, device(), normal_facts(), std::nullopt);
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, std::nullopt);
}

TEST_F(ClientFixture, ABeginWithAnActivationHandsTheOwnerItsStartSource) {
  const an::MigrationActivation activation{"9b2e4f1c-3a5d-4e6f-8a7b-0c1d2e3f4a5b", "2.9.0"};
  client->begin(lifecycle, device(), normal_facts(), activation);
  ASSERT_EQ(owner_starts.size(), 1u);
  // A fatal check, because the lines below dereference the source.
  ASSERT_TRUE(owner_starts[0].source);
  EXPECT_EQ(owner_starts[0].source->migration_id(), activation.migration_id);
  const std::optional<an::DesktopEvent> event = owner_starts[0].source->activation();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), an::EventType::migration_activated);
  EXPECT_EQ(owner_starts[0].source->reports().kind, desktop_core::analytics::health::BridgeReports::Kind::wait)
      << "this client knows no bridge state";

  // An activation whose event cannot be built gives no source.
  owner_starts.clear();
  Registry other;
  // The bad migration id costs only the source: the owner is still started, and with the same root
  // file.
  make_client(make_outbox())->begin(other, device(), normal_facts(), an::MigrationActivation{"not-an-id", "2.9.0"});
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_FALSE(owner_starts[0].source);
  EXPECT_EQ(owner_starts[0].root_file, dir / "launch-analytics.json");
}

// The first begin wins over a later one of either kind. The second call brings another device id,
// so a begin that ran twice would show in the binding, the queue, the registry and the number of
// owner starts. Each ignored call leaves one DEBUG line, worded by its kind.
TEST_F(ClientFixture, ASecondBeginOfEitherKindDoesNothing) {
  begin();
  client->begin(lifecycle, device("1b4e28ba-2fa1-41d2-883f-0016d3cca427"), normal_facts(), std::nullopt);
  an::StartFacts safe;
  safe.mode = an::StartMode::safe;
  an::begin_in_safe_mode(*client, lifecycle, std::nullopt, safe);
  EXPECT_THAT(queued_types(), ElementsAre("desktop_launched", "app_start"));
  EXPECT_THAT(lifecycle.names, ElementsAre("analytics"));
  EXPECT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(client->device_binding().get()->device, device()) << "the first binding stays";
  EXPECT_THAT(client_lines(),
              ElementsAre("DEBUG desktop_core::analytics: the analytics already began; this begin does nothing",
                          "DEBUG desktop_core::analytics: the analytics already began; this safe start does nothing"));
}

// Two wakes per queued event (the outbox's and the client's) and one more at the end, whether or not app_start
// was built; none at all once the outbox is closed.
TEST_F(ClientFixture, TheBeginWakesTheOwnerOnceMoreUnlessTheOutboxIsClosed) {
  // With this version text app_start cannot be built, while desktop_launched is still queued. One
  // queued event makes 2 wakes and the end of the begin 1 more, hence the 3 below; with both
  // events it would be 2 + 2 + 1 = 5.
  auto unversioned = make_client(outbox, "win32", "3.0.2 beta");
  unversioned->begin(lifecycle, device(), normal_facts(), std::nullopt);
  EXPECT_THAT(queued_types(), ElementsAre("desktop_launched"));
  EXPECT_EQ(outbox->wake_generation(), 3u);
  EXPECT_THAT(client_lines(), ElementsAre("WARN desktop_core::analytics: analytics: the health event could not be "
                                          "built; it is skipped event_type=app_start"));

  auto closed = make_outbox();
  static_cast<void>(closed->close_and_flush(3s));
  // Read after the close, so that a wake made by the closing itself is not counted against the
  // begin.
  const std::uint64_t woken = closed->wake_generation();
  make_client(closed)->begin(lifecycle, device(), normal_facts(), std::nullopt);
  EXPECT_EQ(closed->wake_generation(), woken);
  EXPECT_TRUE(closed->lock_state()->document.queue.empty());
}

// An exception from the owner's starter plays the panic. The begin then starts the owner once more
// with an empty input, and the client counts as begun whether or not that second start works.
TEST_F(ClientFixture, APanickingBeginStillBeginsAndStartsTheOwnerWithoutInputs) {
  const std::string panicked =
      "WARN desktop_core::analytics: analytics: the start of the analytics panicked; the start goes on";
  struct Row {
    // How many starter calls throw, counted from the first: 1 lets the second start succeed, 2
    // makes both fail and adds the second WARN line.
    int failing_starts;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {1, {panicked}},
      {2, {panicked, "WARN desktop_core::analytics: analytics: the outbox could not be started"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing_starts);
    logs.clear();
    std::vector<ob::OwnerStartInput> inputs;
    int failures = row.failing_starts;
    ob::OutboxParts p = parts();
    p.owner = [&](std::shared_ptr<ob::Outbox>, ob::OwnerStartInput input) {
      // Recorded before the throw, so a failed start counts too and both rows see two inputs.
      inputs.push_back(std::move(input));
      // With failing_starts 1 the first call tests 1 > 0 and throws, and the second tests 0 > 0
      // and returns.
      if (failures-- > 0) throw std::runtime_error("the spawn failed");
    };
    auto failing = ob::Outbox::create(std::move(p));
    auto panicky = make_client(failing);
    panicky->begin(lifecycle, device(), normal_facts(), std::nullopt);
    EXPECT_TRUE(panicky->has_begun());
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0].root_file, dir / "launch-analytics.json");
    EXPECT_EQ(inputs[1].root_file, std::nullopt);
    EXPECT_EQ(client_lines(), row.lines);
    // The throw cuts the begin short, so neither launch event is in the queue.
    EXPECT_TRUE(failing->lock_state()->document.queue.empty());
  }
}

TEST_F(ClientFixture, ASafeBeginWithoutADeviceQueuesAnAnonymousLaunchAndNoLaterReport) {
  an::StartFacts safe;
  safe.mode = an::StartMode::safe;
  // The number 0 comes out as the reason "counter" in the event's text below.
  safe.reason = 0;
  an::begin_in_safe_mode(*client, lifecycle, std::nullopt, safe);
  EXPECT_TRUE(client->has_begun());
  EXPECT_THAT(lifecycle.names, ElementsAre("analytics"));
  ASSERT_EQ(owner_starts.size(), 1u);
  EXPECT_EQ(owner_starts[0].root_file, std::nullopt);
  EXPECT_EQ(client->device_binding().get(), nullptr);

  ASSERT_EQ(queued().size(), 1u);
  const std::string text = queued()[0];
  EXPECT_THAT(text, testing::HasSubstr(R"("device_id":null,)"));
  EXPECT_THAT(text, testing::EndsWith(R"("cohort":null,"mode":"safe","reason":"counter"})"));
  const an::EventEnvelope& envelope = outbox->lock_state()->document.queue[0].health_event()->envelope();
  EXPECT_TRUE(desktop_core::util::ids::checked_uuid_text(envelope.event_id));
  // Index 14 is the version digit of the UUID text: derived ids carry 8 there, a random one
  // carries 4.
  EXPECT_EQ(envelope.event_id[14], '4') << "a random id";

  logs.clear();
  // Without a device each of these three reports is dropped with one INFO line, and the queue
  // keeps its single app_start.
  client->report_worker_error(an::WorkerErrorCode::port_in_use);
  EXPECT_EQ(client->report_electron_cleanup(kRemoved), 0);
  client->record_funnel(an::funnel::FunnelEvent::meet_joined);
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_THAT(logs.lines(),
              ElementsAre("INFO desktop_core::analytics: analytics: a worker error before the analytics began is not "
                          "reported code=port_in_use",
                          "INFO desktop_core::analytics: analytics: a cleanup report without a known device is not "
                          "queued",
                          "INFO desktop_core::analytics::funnel: a funnel event before the device id is known is "
                          "dropped event=meet_joined"));
}

TEST_F(ClientFixture, TheExitFlushAndTheTeardownCloseTheOutboxAtTheirCall) {
  // The exit's flush: closed at the call, the owner's reply is the answer.
  auto wait = client->flush_at_exit(5s);
  EXPECT_TRUE(outbox->closed());
  {
    // The test plays the owner: it takes the request out of the state under the lock, leaves the
    // slot empty and sends the reply that the waiting flush will answer.
    auto request = std::exchange(outbox->lock_state()->flush_request, std::nullopt);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->deadline, clock->now() + 5s);
    ASSERT_TRUE(request->reply.send(ob::FlushStatus{2, 0, true, false}));
  }
  EXPECT_EQ(run(std::move(wait)), (ob::FlushStatus{2, 0, true, false}));

  // The teardown a begin registers: at most 3 s of its share; unfinished when no reply comes in time.
  auto late = make_outbox();
  make_client(late)->begin(lifecycle, device(), normal_facts(), std::nullopt);
  ASSERT_EQ(lifecycle.drains.size(), 1u);
  const rt::Instant start = clock->now();
  // Offered 10 s, the teardown takes min(10, 3) = 3 s, so the deadline is start + 3 s. With no
  // reply the wait runs exactly to that deadline and answers true, which means unfinished.
  auto unanswered = lifecycle.drains[0](10s);
  EXPECT_TRUE(late->closed());
  EXPECT_EQ(late->lock_state()->flush_request->deadline, start + 3s);
  EXPECT_TRUE(run(std::move(unanswered)));
  EXPECT_EQ(clock->now(), start + 3s);

  auto replying = make_outbox();
  // The call itself closes the outbox and places the flush request, so the reply can be sent
  // before the wait is run. A reply in time gives false, which means finished.
  auto answered = an::flush_teardown(replying)(1s);
  ASSERT_TRUE(replying->lock_state()->flush_request->reply.send(ob::FlushStatus{0, 0, true, false}));
  EXPECT_FALSE(run(std::move(answered)));
}

}  // namespace
}  // namespace client_test
