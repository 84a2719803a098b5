// The start intake across restarts, on real outbox files: a first start queues the migration's events once, later
// starts ask the source for what is still missing only, and a start that cannot finish the intake leaves the
// marker as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/analytics/health/builders.hpp"
#include "core/analytics/outbox/start_source.hpp"
#include "core/analytics/outbox/take_over.hpp"
#include "tests/core/analytics/outbox/outbox_fixture.hpp"

namespace outbox_test {
namespace {

namespace health = desktop_core::analytics::health;
using testing::ElementsAre;
using testing::IsEmpty;
using Kind = health::BridgeReports::Kind;

// The refusal cases are built from this accepted id: one writes it in upper case, one cuts it from
// 36 characters to 35.
constexpr std::string_view kMigration = "9b2e4f1c-3a5d-4e6f-8a7b-0c1d2e3f4a5b";
constexpr std::string_view kReport1 = "476beec6-86ad-8f82-b299-000000000001";
constexpr std::string_view kReport2 = "476beec6-86ad-8f82-b299-000000000002";
// Tests compare whole captured lines, so level, target and text must all match. The three bad-id
// cases share this one.
const std::string kNoValidId =
    "WARN desktop_core::analytics::outbox: analytics outbox: the migration of the start intake has no valid id";

// A source whose answers a test sets, counting what it is asked.
struct FakeSource final : ob::StartSource {
  std::string id = std::string(kMigration);
  // Empty stands for an activation that fails; the intake then gives up the whole start and logs a
  // line.
  std::optional<an::DesktopEvent> event;
  health::BridgeReports answer;
  // Mutable because the interface's methods are const, and atomic so that the count holds
  // whichever thread asks. The counts run on across starts, since the fixture hands the same
  // source to each one.
  mutable std::atomic<int> activations{0};
  mutable std::atomic<int> reports_asked{0};

  std::string_view migration_id() const override { return id; }
  std::optional<an::DesktopEvent> activation() const override {
    ++activations;
    return event;
  }
  health::BridgeReports reports() const override {
    ++reports_asked;
    return answer;
  }
};

// Ids from a counter, until `left` runs out.
class CountdownRandom final : public desktop_core::util::ids::RandomSource {
 public:
  // The limit counts calls to fill, not bytes: with 1 the first call succeeds and the second
  // fails.
  explicit CountdownRandom(int left) : left_(left) {}
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override {
    // The test comes before the decrement, so a limit of 0 fails at once. A returned value is an
    // error code; an empty optional means the buffer was filled.
    if (left_-- <= 0) return 5;
    // The counter runs on from call to call, so two ids drawn one after the other get different
    // bytes.
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>(++next_);
    return std::nullopt;
  }

 private:
  mutable int left_;
  mutable std::uint8_t next_ = 0;
};

struct Intake : OutboxFixture {
  // Kept in the fixture because a test may have to write the outbox once more after start() has
  // returned, with the context that start used.
  ob::OwnerContext context;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::string activation_id;

  Intake() {
    // Built once per test, so that a later start offers the very same event under the same id. The
    // expected lists rely on that.
    source->event = health::build_migration_activated(an::Device{std::string(kDevice), 5},
                                                       an::EnvelopeConstants::of("3.0.2", "win32", "x64"),
                                                       an::MigrationActivation{std::string(kMigration), "2.9.0"},
                                                       kNowMs);
    activation_id = source->event.value().event_id();
    source->answer = health::BridgeReports{Kind::events, {worker_error(kReport1), worker_error(kReport2)}};
  }

  // One start: a new outbox over the outbox file, its first pass with the source, its file written.
  std::shared_ptr<ob::Outbox> start(std::shared_ptr<const desktop_core::util::ids::RandomSource> random = nullptr) {
    // Each start builds its outbox over the same path. What passes from one start to the next is
    // the file and the source, as over a restart of the process.
    ob::OutboxParts p = parts(outbox_file());
    if (random) p.random = std::move(random);
    auto outbox = ob::Outbox::create(std::move(p));
    // A fresh context, so that nothing learned by an earlier start is still known to this one.
    context = ob::OwnerContext{};
    // The load has to come first: the take-over decides by the marker and the queue read from the
    // file what is still to be asked and queued.
    run(ob::load_outbox_file(*outbox, context));
    std::optional<ob::OwnerStartInput> input = ob::OwnerStartInput{std::nullopt, source};
    run(ob::take_over_root(*outbox, context, input));
    // The take-over uses up its input even when the intake fails, so a failed intake is not tried
    // again before the next start.
    EXPECT_FALSE(input);
    // Without this write the marker and the queue would stay in memory, and neither
    // marker_on_disk() nor the next start would see them.
    run(ob::finish_write(*outbox, context));
    return outbox;
  }
  std::vector<std::string> event_ids(ob::Outbox& outbox) {
    std::vector<std::string> ids;
    for (const auto& item : outbox.lock_state()->document.queue) {
      // Health items are listed by the id of their event, not by the item id, which is drawn anew
      // for each item. Funnel items have no health event and show as a fixed word, so their place
      // in the order can still be checked.
      ids.push_back(item.health_event() ? item.health_event()->event_id() : "funnel");
    }
    return ids;
  }
  // Read from the file and not from the outbox, so that a marker which was set but not written
  // fails the test.
  std::optional<ob::ReportedMigration> marker_on_disk() {
    return ob::read_outbox_document(outbox_file()).document.reported_migration;
  }
};

TEST_F(Intake, AFirstStartQueuesEverythingAndTheNextAsksNothingMore) {
  auto first = start();
  EXPECT_EQ(event_ids(*first), (std::vector<std::string>{activation_id, std::string(kReport1), std::string(kReport2)}));
  // The marker lists the ids in intake order, the activation first and then the reports as the
  // source gave them. The last member turns true once the reports are settled; while they wait it
  // is false.
  EXPECT_EQ(marker_on_disk(), (ob::ReportedMigration{std::string(kMigration),
                                                     {activation_id, std::string(kReport1), std::string(kReport2)},
                                                     true}));
  EXPECT_EQ(source->activations, 1);
  EXPECT_EQ(source->reports_asked, 1);

  auto second = start();
  EXPECT_EQ(source->activations, 1) << "nothing asked beyond the id";
  EXPECT_EQ(source->reports_asked, 1);
  // The three items come from the file: nothing was delivered, and nothing was queued a second
  // time.
  EXPECT_EQ(second->lock_state()->document.queue.size(), 3u);
  EXPECT_THAT(lines(), IsEmpty());
}

TEST_F(Intake, ReportsThatWaitAreTakenByALaterStartWithoutTheActivationAgain) {
  // An answer of wait leaves the intake open. The activation is taken now, and the next start has
  // to ask for the reports again.
  source->answer = health::BridgeReports{Kind::wait, {}};
  auto first = start();
  EXPECT_EQ(event_ids(*first), std::vector<std::string>{activation_id});
  EXPECT_EQ(marker_on_disk(), (ob::ReportedMigration{std::string(kMigration), {activation_id}, false}));

  // The activation was delivered meanwhile: it is not queued again.
  {
    first->lock_state()->document.queue.clear();
    // An edit by hand raises the change count as an enqueue does, which marks the document as
    // changed for the write below.
    first->lock_state()->change += 1;
    // This has to run before the second start, which replaces the context.
    run(ob::finish_write(*first, context));
  }
  source->answer = health::BridgeReports{Kind::events, {worker_error(kReport1)}};
  auto second = start();
  // The queue on disk is empty by now, so it is the marker's list that keeps the activation from
  // being queued again.
  EXPECT_EQ(event_ids(*second), std::vector<std::string>{std::string(kReport1)});
  EXPECT_EQ(marker_on_disk(),
            (ob::ReportedMigration{std::string(kMigration), {activation_id, std::string(kReport1)}, true}));
  EXPECT_EQ(source->reports_asked, 2);
}

// An answer of none settles the reports just as events do: the marker closes with the activation's
// id alone, whereas wait would leave it open.
TEST_F(Intake, NoReportsAdoptTheActivationAlone) {
  source->answer = health::BridgeReports{Kind::none, {}};
  auto first = start();
  EXPECT_EQ(event_ids(*first), std::vector<std::string>{activation_id});
  EXPECT_EQ(marker_on_disk(), (ob::ReportedMigration{std::string(kMigration), {activation_id}, true}));
}

TEST_F(Intake, AnEventAlreadyQueuedIsRecordedNotQueuedTwiceAndAFunnelItemBlocksNothing) {
  {
    // A file with a queue but no marker, in which the first report is already queued under an item
    // id of its own.
    ob::OutboxDocument doc;
    doc.queue.push_back(funnel_item("55555555-5555-4555-8555-555555555555"));
    doc.queue.push_back(health_item("66666666-6666-4666-8666-666666666666", kReport1));
    ASSERT_TRUE(ob::write_outbox_document(outbox_file(), doc));
  }
  auto first = start();
  // Items from the file keep their places at the front. The activation and the second report go
  // behind them, and the first report is not added again.
  EXPECT_EQ(event_ids(*first), (std::vector<std::string>{"funnel", std::string(kReport1), activation_id,
                                                         std::string(kReport2)}));
  // The marker follows the order of the intake and not that of the queue, and it also records the
  // report that was already there.
  EXPECT_EQ(marker_on_disk()->event_ids,
            (std::vector<std::string>{activation_id, std::string(kReport1), std::string(kReport2)}));
}

TEST_F(Intake, AStartThatCannotFinishLeavesNothingAndNoMarker) {
  struct Case {
    const char* name;
    std::string id;
    // With 1 the activation gets the last id and the first report gets none. The queue must still
    // end up empty, so the intake is all or nothing.
    int ids_left;  // item ids the outbox can draw
    std::optional<an::DesktopEvent> activation;
    std::vector<std::string> lines;
  };
  const std::string upper = "9B2E4F1C-3A5D-4E6F-8A7B-0C1D2E3F4A5B";
  const std::vector<Case> cases = {
      {"an upper-case migration id", upper, 10, source->event, {kNoValidId}},
      {"a migration id of 35 characters", std::string(kMigration.substr(0, 35)), 10, source->event, {kNoValidId}},
      {"an empty migration id", "", 10, source->event, {kNoValidId}},
      {"the activation fails", std::string(kMigration), 10, std::nullopt,
       {"WARN desktop_core::analytics::outbox: analytics outbox: the activation of the start intake failed"}},
      {"the random source fails at the second event", std::string(kMigration), 1, source->event,
       {"WARN desktop_core::analytics::outbox: analytics outbox: no id for the start intake; it waits for the next "
        "start"}},
  };
  // The cases share one outbox file, so each relies on the one before it having left neither an
  // item nor a marker there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture spans the whole test; without clearing, the lines of earlier cases would be
    // counted here.
    logs.clear();
    source->id = c.id;
    source->event = c.activation;
    auto outbox = start(std::make_shared<CountdownRandom>(c.ids_left));
    EXPECT_THAT(event_ids(*outbox), IsEmpty());
    EXPECT_FALSE(outbox->lock_state()->document.reported_migration);
    EXPECT_THAT(lines(), testing::ElementsAreArray(c.lines));
  }
}

TEST_F(Intake, AnEventTheContractRefusesIsDroppedAlone) {
  an::AppStart refused;
  refused.envelope = envelope("476beec6-86ad-8f82-b299-000000000009");
  refused.mode = an::StartMode::failed;  // a failed start without its reason breaks the cross-member rules
  // The refused event stands before the good one, so the test also shows that the intake goes on
  // after a drop.
  source->answer = health::BridgeReports{Kind::events, {an::DesktopEvent(refused), worker_error(kReport1)}};
  auto first = start();
  EXPECT_EQ(event_ids(*first), (std::vector<std::string>{activation_id, std::string(kReport1)}));
  EXPECT_THAT(lines(), ElementsAre("WARN desktop_core::analytics::outbox: analytics outbox: an event of the start "
                                   "intake fails the shared contract event_type=app_start"));
}

}  // namespace
}  // namespace outbox_test
