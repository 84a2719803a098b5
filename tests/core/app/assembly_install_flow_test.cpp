/*
 * Checks the two adapters that join the install flow to the rest of the app: a sink that settles
 * update attempts over an analytics port, and an attempt store over the launch tracker. The sink
 * tests compare three kinds of port, since switched off, unable to deliver and working must stay
 * distinguishable. The store test writes an attempt, reads it back, settles it through the sink
 * and sees the new state through the store, because both adapters share one tracker.
 */
#include "core/app/assembly/install_flow.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace ui = desktop_core::app::update_install;
namespace ls = desktop_core::store::launch_state;
namespace intent = desktop_core::updater::intent;
namespace analytics = desktop_core::analytics;

class BegunClient final : public vq_test::QuietAnalytics {
 public:
  void report_update_refusal(std::string_view attempt_id, std::string_view to,
                             analytics::UpdateFailureCode code) override {
    // Flattens a refusal into "attempt version code", so one string comparison covers the three
    // arguments and their order.
    reports.push_back(std::string(attempt_id) + " " + std::string(to) + " " +
                      std::to_string(static_cast<int>(code)));
  }
  std::vector<std::string> reports;
};

struct PortsFixture : testing::Test {
  vq_test::TempDir dir;
  // Declared after dir because its store takes dir.path() during construction; the directory is
  // also removed only after this member is gone.
  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker =
      desktop_core::app::tracker::LaunchTracker::create(
          std::make_shared<ls::LaunchStateStore>(dir.path(), ls::LaunchState{}),
          std::make_shared<vq_test::FixedWallClock>(1'000'000));
};

TEST_F(PortsFixture, TheAnalyticsClientAnswersAsTheSettlementsSink) {
  const auto off = as::analytics_attempt_sink(analytics::AnalyticsPort::null_object(), tracker);
  EXPECT_TRUE(off->analytics_off());
  EXPECT_FALSE(off->delivers_no_reports());
  EXPECT_FALSE(off->outbox_owner());
  // Reports that cannot be delivered by this process are not reports of a process without analytics.
  const auto unavailable = as::analytics_attempt_sink(analytics::AnalyticsPort::unavailable(), tracker);
  EXPECT_FALSE(unavailable->analytics_off());
  EXPECT_TRUE(unavailable->delivers_no_reports());
  EXPECT_FALSE(unavailable->outbox_owner());

  const auto client = std::make_shared<BegunClient>();
  const auto begun = as::analytics_attempt_sink(client, tracker);
  EXPECT_FALSE(begun->analytics_off());
  ASSERT_TRUE(begun->outbox_owner());
  // The flag selects the failure code: true reaches the client as 1 and false as 0.
  begun->outbox_owner()->report_failed("a1", "3.0.3", true);
  begun->outbox_owner()->report_failed("a2", "3.0.3", false);
  EXPECT_THAT(client->reports, testing::ElementsAre("a1 3.0.3 1", "a2 3.0.3 0"));
}

TEST_F(PortsFixture, TheTrackerStoresTheAttemptAndTheSettlementClosesIt) {
  const auto store = as::tracker_attempts(tracker);
  EXPECT_EQ(store->read().kind, ui::AttemptRead::Kind::none);
  const ls::InstallIntent prepared{"a1", "3.0.2", "3.0.3", ls::IntentPhase::prepared, std::nullopt};
  ASSERT_TRUE(store->write("prepared", prepared).has_value());
  const ui::AttemptRead read = store->read();
  // Must be an ASSERT, since the next line dereferences the record.
  ASSERT_EQ(read.kind, ui::AttemptRead::Kind::record);
  EXPECT_EQ(*read.record, prepared);

  const auto sink = as::analytics_attempt_sink(analytics::AnalyticsPort::null_object(), tracker);
  // The sink writes through the tracker it was given, so the store sees settled without a write of
  // its own, even with analytics off.
  EXPECT_TRUE(sink->settle(prepared, intent::AttemptClass::not_applied, intent::AnalyticsOff{}, [] { return true; }));
  EXPECT_EQ(store->read().record->state, ls::IntentPhase::settled);

  // Without a tracker nothing is stored and every write is refused.
  const auto none = as::tracker_attempts(nullptr);
  EXPECT_EQ(none->read().kind, ui::AttemptRead::Kind::none);
  EXPECT_FALSE(none->write("prepared", prepared).has_value());
}

}  // namespace
