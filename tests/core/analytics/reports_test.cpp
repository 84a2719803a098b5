// The client's reports: worker errors once per code (given back when not queued or after a panic), before and
// after the begin, their ids within a launch; the update refusal; the clean-up report's three answers.

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/event_id.hpp"
#include "tests/core/analytics/client_fixture.hpp"

namespace client_test {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;

// The wall clock that throws while armed: a report's body then panics.
class ArmedClock final : public an::WallClock {
 public:
  std::uint64_t now_ms() const override {
    // The exception leaves from inside the report while it is being built, which is where the
    // client has to catch it.
    if (armed) throw std::runtime_error("the clock failed");
    return kNowMs;
  }
  // Starts disarmed so that begin can build its own events, and is armed only for the reports
  // under test.
  mutable bool armed = false;
};

// Items without a health event and events of other types are passed over, so the events queued by
// begin do not show up in the result.
std::vector<std::string_view> worker_codes(ob::Outbox& box) {
  std::vector<std::string_view> codes;
  for (const ob::QueuedItem& item : box.lock_state()->document.queue) {
    const an::DesktopEvent* event = item.health_event();
    if (event == nullptr) continue;
    if (const auto* error = std::get_if<an::WorkerError>(&event->record())) codes.push_back(an::wire_name(error->code));
  }
  return codes;
}

TEST_F(ClientFixture, EachWorkerErrorCodeIsQueuedOnceAndARefusedOneIsTriedAgain) {
  begin();
  client->report_worker_error(an::WorkerErrorCode::port_in_use);
  client->report_worker_error(an::WorkerErrorCode::port_in_use);
  client->report_worker_error(an::WorkerErrorCode::crash_loop);
  // A code counts as reported only once its event is queued. This refused entry_missing is given
  // back, the next call queues it, and the one after that is a duplicate.
  outbox_random->failure = 5;  // the outbox draws no item id: refused
  client->report_worker_error(an::WorkerErrorCode::entry_missing);
  outbox_random->failure.reset();
  client->report_worker_error(an::WorkerErrorCode::entry_missing);
  client->report_worker_error(an::WorkerErrorCode::entry_missing);
  EXPECT_THAT(worker_codes(*outbox), ElementsAre("port_in_use", "crash_loop", "entry_missing"));
  EXPECT_THAT(logs.lines("desktop_core::analytics::outbox"),
              ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: no id for a new event; it is not "
                          "queued"));
}

TEST_F(ClientFixture, AWorkerErrorBeforeTheBeginIsLoggedAndItsCodeReportedAfterIt) {
  // The code must not be marked as used here. Otherwise the same report after begin would be
  // dropped as a repeat and the error would never be sent.
  client->report_worker_error(an::WorkerErrorCode::start_failed);
  EXPECT_THAT(queued(), IsEmpty());
  EXPECT_THAT(client_lines(), ElementsAre("INFO desktop_core::analytics: analytics: a worker error before the "
                                          "analytics began is not reported code=start_failed"));
  begin();
  client->report_worker_error(an::WorkerErrorCode::start_failed);
  EXPECT_THAT(worker_codes(*outbox), ElementsAre("start_failed"));
}

TEST_F(ClientFixture, WorkerErrorIdsAreEqualWithinALaunchAndRandomWithoutOne) {
  // Each call builds a new outbox, registry and client, as a restart would. With a shared client
  // the second report of crash_loop would be dropped as a repeat.
  const auto reported_id = [&](std::optional<std::string> launch_id) {
    auto box = make_outbox();
    an::StartFacts facts = normal_facts();
    facts.launch_id = std::move(launch_id);
    facts.streak_known = facts.launch_id.has_value();
    Registry registry;
    auto reporter = make_client(box);
    reporter->begin(registry, device(), facts, std::nullopt);
    reporter->report_worker_error(an::WorkerErrorCode::crash_loop);
    // The worker error is reported after begin has queued its events, so it is the last item.
    return box->lock_state()->document.queue.back().health_event()->event_id();
  };
  const std::string first = reported_id(std::string(kLaunch));
  EXPECT_EQ(first, reported_id(std::string(kLaunch)));
  // The id depends only on the event type, the device, the launch id and the code, so the same
  // error reported twice within a launch gets the same id.
  EXPECT_EQ(first, an::derive_event_id("worker_error", kDevice, {kLaunch, "crash_loop"}));
  EXPECT_NE(first, reported_id(std::string("1b4e28ba-2fa1-41d2-883f-0016d3cca427"))) << "another launch";

  // Without a launch id there is nothing stable to derive from, so two equal reports get different
  // ids.
  const std::string random = reported_id(std::nullopt);
  EXPECT_NE(random, reported_id(std::nullopt));
  EXPECT_TRUE(an::check_event_id(random));
  // Index 14 is the version digit of a UUID, after groups of 8 and 4 characters and two hyphens: 8
  // + 1 + 4 + 1 = 14.
  EXPECT_EQ(random[14], '4');
}

TEST_F(ClientFixture, AnUpdateRefusalNeedsTheDeviceAndAToVersion) {
  client->report_update_refusal("a1", "3.1.0", an::UpdateFailureCode::launch_failed);
  begin();
  // An empty version passes the device check and fails only when the event is built, hence a
  // different log line from that of the call before begin.
  client->report_update_refusal("a1", "", an::UpdateFailureCode::launch_failed);
  client->report_update_refusal("a1", "3.1.0", an::UpdateFailureCode::launch_failed);
  EXPECT_THAT(client_lines(),
              ElementsAre("INFO desktop_core::analytics: analytics: an update refusal without a known device is not "
                          "reported",
                          "WARN desktop_core::analytics: analytics: the health event could not be built; it is "
                          "skipped event_type=update_failed"));
  // Two events come from begin and one from the last refusal; the two refused calls left nothing
  // in the queue.
  ASSERT_EQ(queued().size(), 3u);
  EXPECT_THAT(queued().back(), testing::EndsWith(R"("code":"launch_failed","to_version":"3.1.0"})"));
}

TEST_F(ClientFixture, TheCleanUpReportAnswersTwoOneOrZero) {
  const an::CleanupReport removed{"9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c", an::CleanupEventRoute::bridge,
                                  an::CleanupEventScope::user, an::CleanupEventOutcome::removed, std::nullopt, 0};
  // A removed outcome goes without a failure code, so adding timeout gives a pair that the event
  // cannot be built from.
  an::CleanupReport unpaired = removed;
  unpaired.code = an::CleanupEventCode::timeout;

  // This client was not begun. The answer 2 differs from 0 in that the report may be made again
  // later, and it logs nothing, so repeated passes do not fill the log.
  EXPECT_EQ(make_client(outbox, "linux")->report_electron_cleanup(removed), 2) << "no host: later passes report";
  EXPECT_THAT(logs.lines(), IsEmpty());
  const std::string refused =
      "WARN desktop_core::analytics: analytics: the health event could not be built; it is skipped "
      "event_type=electron_cleanup";
  // Has an outbox of its own, so its begin events do not appear in the queue checked at the end.
  auto darwin = make_client(make_outbox(), "darwin");
  darwin->begin(lifecycle, device(), normal_facts(), std::nullopt);
  EXPECT_EQ(darwin->report_electron_cleanup(removed), 0) << "a host the contract names, but not win32";
  begin();
  EXPECT_EQ(client->report_electron_cleanup(unpaired), 0);
  // One line comes from the darwin client and one from the unpaired report; both failed while the
  // event was built.
  EXPECT_THAT(client_lines(), ElementsAre(refused, refused));
  EXPECT_EQ(client->report_electron_cleanup(removed), 1);
  // Closing makes the outbox refuse further events, so a valid report gets 0 here, the same answer
  // as one that cannot be built.
  static_cast<void>(outbox->close_and_flush(3s));
  EXPECT_EQ(client->report_electron_cleanup(removed), 0) << "refused by the closed outbox";
  EXPECT_THAT(queued_types(), ElementsAre("desktop_launched", "app_start", "electron_cleanup"));
}

TEST_F(ClientFixture, APanickingReportIsSkippedAndItsCodeGivenBack) {
  auto clock = std::make_shared<ArmedClock>();
  an::ClientParts p;
  p.outbox = outbox;
  p.constants = an::EnvelopeConstants::of("3.0.2", "win32", "x64");
  p.clock = clock;
  auto reporter = an::AnalyticsClient::create(std::move(p));
  reporter->begin(lifecycle, device(), normal_facts(), std::nullopt);
  // Drops whatever begin logged, so that the exact list below holds the three panics alone.
  logs.clear();

  clock->armed = true;
  reporter->report_worker_error(an::WorkerErrorCode::crash_loop);
  reporter->report_update_refusal("a1", "3.1.0", an::UpdateFailureCode::not_applied);
  an::CleanupReport removed;
  removed.source_id = "9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c";
  // A panic also answers 0; the exception must not reach the caller.
  EXPECT_EQ(reporter->report_electron_cleanup(removed), 0);
  EXPECT_THAT(logs.lines(),
              ElementsAre("WARN desktop_core::analytics: analytics: a worker error report panicked; it is skipped",
                          "WARN desktop_core::analytics: analytics: an update refusal report panicked; it is skipped",
                          "WARN desktop_core::analytics: analytics: a cleanup report panicked; it is skipped"));
  clock->armed = false;
  // The same code is accepted now because the panicked report gave it back. It appears once in the
  // queue, so the failed attempt had queued nothing.
  reporter->report_worker_error(an::WorkerErrorCode::crash_loop);
  EXPECT_THAT(worker_codes(*outbox), ElementsAre("crash_loop"));
}

}  // namespace
}  // namespace client_test
