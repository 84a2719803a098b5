// The root outbox on real files: the first write, a corrupt file replaced, the cap of 200, a file that cannot be
// read, an event that breaks the contract, no ids; and the update attempt's event with and without a cached device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analytics/health/builders.hpp"
#include "core/analytics/health/root_outbox.hpp"
#include "tests/core/analytics/client_fixture.hpp"

namespace client_test {
namespace {

namespace health = desktop_core::analytics::health;
using testing::ElementsAre;
using testing::IsEmpty;

// Used both as the filter for captured lines and as the prefix when expected lines are put
// together.
const std::string kHealthTarget = "desktop_core::analytics::health";

// Works on a real launch-analytics.json in a temporary directory, with a fixed clock and a
// counting random source. A test records events through the settings and then reads the file back
// to see what was kept.
struct RootOutbox : testing::Test {
  // Each call makes a new settings value, but all of them point to the same random source. Ids
  // therefore go on from call to call instead of starting over, and a failure set on the fixture
  // reaches every later write.
  an::AnalyticsSettings settings() const {
    an::AnalyticsSettings s;
    s.data_dir = dir.path();
    s.app_version = "3.0.2";
    s.platform = "win32";
    s.arch = "x64";
    s.random = random;
    s.clock = std::make_shared<vq_test::FixedWallClock>(kNowMs);
    return s;
  }
  // An event that is valid without a device, since a failed start may be anonymous. Its event id
  // is drawn from the fixture's random source, so it has to be built before a test makes that
  // source fail.
  an::DesktopEvent failed_start() const {
    an::StartFacts facts;
    facts.mode = an::StartMode::failed;
    facts.reason = 1;
    auto event = health::build_app_start(std::nullopt, an::EnvelopeConstants::of("3.0.2", "win32", "x64"), facts,
                                         kNowMs, *random);
    EXPECT_TRUE(event);
    return *event;
  }
  std::filesystem::path root_file() const { return dir / "launch-analytics.json"; }
  // Reads the file through the outbox's own reader. The kind check matters because a missing or
  // damaged file would otherwise pass as an empty document.
  ob::OutboxDocument on_disk() const {
    ob::ReadOutcome read = ob::read_outbox_document(root_file());
    EXPECT_EQ(read.kind, ob::ReadOutcome::Kind::document);
    return read.document;
  }

  vq_test::TempDir dir;
  // Shared rather than owned, because the settings hold it too; the tests keep this handle to set
  // and reset its failure.
  std::shared_ptr<vq_test::CountingRandom> random = std::make_shared<vq_test::CountingRandom>();
  vq_test::LogCapture logs;
};

TEST_F(RootOutbox, TheFirstWriteMakesTheFileWithARootIdAndTheEvent) {
  ASSERT_TRUE(health::record_in_root_outbox(settings(), failed_start()));
  const ob::OutboxDocument first = on_disk();
  // Has to be an ASSERT, as the optional is dereferenced on the next line.
  ASSERT_TRUE(first.root_id);
  EXPECT_TRUE(ob::is_lower_uuid_v4(*first.root_id));
  EXPECT_EQ(first.dropped_since_ack, 0u);
  ASSERT_EQ(first.queue.size(), 1u);
  EXPECT_TRUE(ob::is_lower_uuid_v4(first.queue[0].id()));
  // The queue item gets an id of its own, drawn apart from the root id.
  EXPECT_NE(first.queue[0].id(), *first.root_id);

  // A second write keeps the id and appends.
  ASSERT_TRUE(health::record_in_root_outbox(settings(), failed_start()));
  const ob::OutboxDocument second = on_disk();
  // The root id is made once, with the file; later writes must carry it over.
  EXPECT_EQ(second.root_id, first.root_id);
  ASSERT_EQ(second.queue.size(), 2u);
  // Compares the whole item, so a rewrite may not give an already queued event a new id.
  EXPECT_EQ(second.queue[0], first.queue[0]);
  // Takes no target, so an ordinary write must be silent everywhere, not just in the health code.
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(RootOutbox, ACorruptFileIsReplacedWithItsWarning) {
  // Valid JSON, but an array is not an outbox document, so it counts as corrupt. Nothing is
  // carried over: the new event is the only entry afterwards.
  put_file(root_file(), "[]");
  ASSERT_TRUE(health::record_in_root_outbox(settings(), failed_start()));
  EXPECT_EQ(on_disk().queue.size(), 1u);
  EXPECT_THAT(logs.lines(kHealthTarget),
              ElementsAre("WARN " + kHealthTarget + ": analytics: the root outbox is corrupt; this write replaces it"));
}

// Starts from a file already at the cap with 3 drops on its count. The new event makes 201, so
// item 0 goes, item 1 moves to the front, 200 remain and the count becomes 3 + 1 = 4.
TEST_F(RootOutbox, TheNewest200AreKeptAndEachDropCounted) {
  ob::OutboxDocument full;
  full.root_id = "9b2c1a3e-8d7f-4e6a-b5c4-3d2e1f0a9b8c";
  full.dropped_since_ack = 3;
  // Plain numbers serve as item ids so that the check on the front can tell which one was removed.
  for (int i = 0; i < 200; ++i) full.queue.push_back(ob::HealthItem{failed_start(), std::to_string(i)});
  put_file(root_file(), *ob::encode_outbox_document(full));
  ASSERT_TRUE(health::record_in_root_outbox(settings(), failed_start()));
  const ob::OutboxDocument after = on_disk();
  ASSERT_EQ(after.queue.size(), 200u);
  EXPECT_EQ(after.queue.front().id(), "1") << "the oldest went";
  EXPECT_EQ(after.dropped_since_ack, 4u);
  EXPECT_EQ(after.root_id, full.root_id);
  // The overflow warning comes from the outbox target, so the count runs over the full text rather
  // than the health filter.
  EXPECT_EQ(logs.count("WARN desktop_core::analytics::outbox: analytics outbox overflow: the oldest queued event was "
                       "dropped event_type=app_start max=200"),
            1u)
      << testing::PrintToString(logs.lines());
}

TEST_F(RootOutbox, RefusalsTouchNothingAndSayWhy) {
  // An app_start without a device that claims a normal start breaks the contract.
  an::AppStart normal_without_device;
  // Borrows the envelope of an anonymous event and claims a normal start. The event is put
  // together directly because build_app_start gives no event for this combination.
  normal_without_device.envelope = failed_start().envelope();
  normal_without_device.mode = an::StartMode::normal;
  const an::DesktopEvent broken(normal_without_device);
  // A set result means the record is refused, so true here is the bad case and false on the next
  // line the good one.
  EXPECT_TRUE(health::check_root_record(broken));
  EXPECT_FALSE(health::check_root_record(failed_start()));
  const auto refused = health::record_in_root_outbox(settings(), broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the event does not follow the shared contract");
  // The contract check comes before any write, so a refused event does not even create the file.
  EXPECT_FALSE(std::filesystem::exists(root_file()));

  // Built before the failure is set, since building it draws from the same random source. What
  // fails below is then the write's own need for ids.
  const an::DesktopEvent event = failed_start();
  random->failure = 5;
  const auto no_id = health::record_in_root_outbox(settings(), event);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().display(), "no id for the root outbox");
  EXPECT_FALSE(std::filesystem::exists(root_file()));
  // Without this reset the failed_start() call further down could not get its event id.
  random->failure.reset();

  // The data directory's place holds a file: the root file cannot be read, and is not written.
  auto blocked = settings();
  // The data directory's path is itself a regular file, so the path beneath it cannot be opened.
  // This must not be handled like a missing or a corrupt file, both of which lead to a fresh
  // document.
  blocked.data_dir = dir / "a-file";
  put_file(blocked.data_dir, "x");
  const auto unreadable = health::record_in_root_outbox(blocked, failed_start());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display(), "the root outbox cannot be read now");
  EXPECT_EQ(logs.count("WARN " + kHealthTarget +
                       ": analytics: the root outbox cannot be read now; the launch is not recorded"),
            1u)
      << testing::PrintToString(logs.lines());
}

// An update event needs a device id, unlike a failed start, which can be recorded without one.
TEST_F(RootOutbox, AnUpdateAttemptClosesWithItsEventOnlyForAKnownDevice) {
  // The arguments are the kind, the attempt id, the version left and the version reached.
  health::AttemptOutcome installed{health::AttemptOutcome::Kind::installed, "a1", "3.0.1", "3.0.2"};
  EXPECT_FALSE(health::report_update_attempt(settings(), installed));
  EXPECT_THAT(logs.lines(kHealthTarget),
              ElementsAre("INFO " + kHealthTarget +
                          ": analytics: no device is cached; the update attempt closes without an event "
                          "event_type=update_installed"));
  // Drops the line about the missing device, so that the last check covers only the calls from
  // here on.
  logs.clear();

  // The device is looked up on each report, so writing this file between two calls is enough to
  // make it known.
  put_file(dir / "launch-state.json", R"({"deviceId":")" + std::string(kDevice) + R"("})");
  const auto event = health::report_update_attempt(settings(), installed);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), an::EventType::update_installed);
  EXPECT_EQ(event->envelope().device_id, std::string(kDevice));
  // A failed attempt may leave the first version empty; only the target version has to be valid.
  health::AttemptOutcome failed{health::AttemptOutcome::Kind::failed, "a1", "", "3.1.0",
                                an::UpdateFailureCode::launch_failed};
  ASSERT_TRUE(health::report_update_attempt(settings(), failed));
  EXPECT_EQ(health::report_update_attempt(settings(), failed)->kind(), an::EventType::update_failed);
  // An attempt that is still open gives no event and, as the final list shows, no line either.
  EXPECT_FALSE(health::report_update_attempt(settings(), {health::AttemptOutcome::Kind::still_open, "a1", {}, {}}));
  health::AttemptOutcome bad_version = failed;
  bad_version.to_version = "not a version";
  EXPECT_FALSE(health::report_update_attempt(settings(), bad_version));
  // Of all the calls since the clear, only the one with the bad version may log.
  EXPECT_THAT(logs.lines(kHealthTarget),
              ElementsAre("WARN " + kHealthTarget +
                          ": analytics: the update attempt's event does not fit the contract; it is skipped "
                          "event_type=update_failed"));
}

}  // namespace
}  // namespace client_test
