/*
 * Runs the start-up and background chores of the assembly against fakes: settling an earlier
 * update attempt, the late updater sweep, the Electron clean-up thread, the refresh on updater
 * phases and the opening of the config store. The sweep and the clean-up wait on a watch value
 * until the start is published, or until its sender is gone. Settling and sweeping both read the
 * install attempt from the tracker's launch state and judge it by its age on a fixed wall clock.
 * So most tests seed a tracker, let the tasks settle, and then look at the fakes and the log.
 */
#include "core/app/housekeeping.hpp"

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/assembly/tasks.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/tracker.hpp"
#include "core/rt/thread_name.hpp"
#include "tests/core/app/lifecycle_fixture.hpp"
#include "tests/support/assembly_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace as = desktop_core::app::assembly;
namespace fx = desktop_core::app::effects;
namespace ls = desktop_core::store::launch_state;
namespace rt = desktop_core::rt;
namespace um = desktop_core::updater::machine;
namespace asio = boost::asio;
using testing::ElementsAre;

// The fixed wall time; the attempts' hand-off times are written as offsets from it, with 600000 ms
// as the limit of an open attempt.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

struct HousekeepingFixture : testing::Test, lifecycle_test::Harness {
  // Builds a new store and tracker around the given attempt on each call, so cases in a loop don't
  // see each other's settlements although they share the directory.
  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker_with(std::optional<ls::InstallIntent> attempt) {
    ls::LaunchState state;
    state.install_intent = std::move(attempt);
    return desktop_core::app::tracker::LaunchTracker::create(std::make_shared<ls::LaunchStateStore>(dir.path(), std::move(state)),
                                                 wall, clock);
  }

  vq_test::TempDir dir;
  std::shared_ptr<vq_test::FixedWallClock> wall = std::make_shared<vq_test::FixedWallClock>(kNowMs);
  std::shared_ptr<vq_test::Journal> journal = std::make_shared<vq_test::Journal>();
  // Must stay below journal, since members are initialised in the order of declaration and this
  // one takes the journal. The clock comes from the Harness base, which is built before all of
  // them.
  std::shared_ptr<vq_test::FakeUpdaterHost> updater = std::make_shared<vq_test::FakeUpdaterHost>(clock, journal);
};

TEST_F(HousekeepingFixture, TheLateSweepWaitsForThePublicationAndSkipsWhileAnAttemptWaits) {
  struct Case {
    const char* name;
    std::uint64_t handed_off_at;
    bool swept;
  };
  // The target 3.2.0 is not the running 3.1.0, so the age decides. After 1 s the installer may
  // still be at work and the sweep is skipped; at exactly 600000 ms the attempt is over and the
  // sweep runs. A hand-off after now has no usable age and counts as waiting.
  for (const Case& c : {Case{"too early", kNowMs - 1000, false}, Case{"at the limit", kNowMs - 600000, true},
                        Case{"handed off after now", kNowMs + 1, false}}) {
    SCOPED_TRACE(c.name);
    // Log and updater belong to the fixture and live through the whole loop, so what the previous
    // case left must go first.
    logs.clear();
    updater->sweeps.clear();
    auto [published_tx, published_rx] = rt::make_watch<std::uint8_t>(0);
    auto tracker = tracker_with(ls::InstallIntent{"a1", "3.0.0", "3.2.0", ls::IntentPhase::handed_off, c.handed_off_at});
    auto task = rt::spawn(io.get_executor(), as::late_sweep("3.1.0", tracker, wall, updater, std::move(published_rx)),
                          lifecycle_test::kNote);
    settle();
    // Still at the initial 0: the sweep must not begin before the publication, whatever the
    // attempt looks like.
    EXPECT_FALSE(task.finished());
    published_tx.send(1);
    settle();
    EXPECT_TRUE(task.finished());
    EXPECT_EQ(updater->sweeps, c.swept ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
    // A skipped sweep is logged once with its code, so that it can be told from one that never got
    // its turn.
    EXPECT_EQ(logs.count("INFO desktop_core::app::assembly: updater: an attempt waits; the late sweep is skipped "
                         "code=attempt_waits"),
              c.swept ? 0u : 1u);
  }
}

TEST_F(HousekeepingFixture, TheStartSettlesOnlyAnEndedAttempt) {
  using AC = desktop_core::updater::intent::AttemptClass;
  struct Case {
    const char* name;
    std::optional<ls::InstallIntent> attempt;
    bool settle_completes;
    // 0 installed, 1 not applied, 2 nothing settled.
    std::uint8_t kind;
    // Whether the outcome hands the attempt back as one that is still waiting.
    bool open;
    // The class given to the settle callback; nullopt when the callback must not be called at all.
    std::optional<AC> settled_as;
  };
  const auto attempt = [](std::string to, ls::IntentPhase phase, std::uint64_t at) {
    return ls::InstallIntent{"a1", "3.0.0", std::move(to), phase, at};
  };
  // A failed launch and an attempt that was only prepared both end as kind 1, though the callback
  // is told the exact class. When the settlement does not complete, the callback has been called
  // with installed, yet the kind is 2 and open stays empty: nothing was settled, but the attempt
  // isn't reported as waiting either.
  const std::vector<Case> cases = {
      {"no attempt", std::nullopt, true, 2, false, std::nullopt},
      {"still open", attempt("3.2.0", ls::IntentPhase::handed_off, kNowMs - 1000), true, 2, true, std::nullopt},
      {"installed", attempt("3.1.0", ls::IntentPhase::handed_off, kNowMs - 1000), true, 0, false, AC::installed},
      {"launch failed", attempt("3.2.0", ls::IntentPhase::handed_off, kNowMs - 600000), true, 1, false,
       AC::launch_failed},
      {"not applied", attempt("3.2.0", ls::IntentPhase::prepared, kNowMs), true, 1, false, AC::not_applied},
      {"a settlement that does not complete", attempt("3.1.0", ls::IntentPhase::handed_off, kNowMs), false, 2, false,
       AC::installed},
      {"a hand-off after now", attempt("3.2.0", ls::IntentPhase::handed_off, kNowMs + 5), true, 2, true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tracker = tracker_with(c.attempt);
    std::optional<AC> settled_as;
    // Stands in for the real sink: it notes the class, and its return value tells settle_at_start
    // whether the attempt is really closed.
    const as::SettleAttempt settle = [&](const ls::InstallIntent& a, AC found) {
      EXPECT_EQ(a, *c.attempt);
      settled_as = found;
      return c.settle_completes;
    };
    const as::SettleOutcome outcome = as::settle_at_start(*tracker, "3.1.0", kNowMs, settle);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.open, c.open ? c.attempt : std::nullopt);
    EXPECT_EQ(settled_as, c.settled_as);
  }
}

TEST_F(HousekeepingFixture, ClosingAnAttemptMarksItSettledInTheLaunchState) {
  const ls::InstallIntent ended{"a1", "3.0.0", "3.1.0", ls::IntentPhase::handed_off, kNowMs - 1000};
  auto tracker = tracker_with(ended);
  const as::SettleAttempt settle = as::settle_reported(tracker, {});
  const as::SettleOutcome outcome = as::settle_at_start(*tracker, "3.1.0", kNowMs, settle);
  // The target equals the running 3.1.0, so the age of 1 s plays no part.
  EXPECT_EQ(outcome.kind, as::SettleOutcome::installed);
  ASSERT_TRUE(tracker->snapshot().install_intent);
  // The record stays in the launch state and only its phase changes; it is not erased.
  EXPECT_EQ(tracker->snapshot().install_intent->state, ls::IntentPhase::settled);
  // A second start finds the settled phase and does nothing, so an attempt is not reported twice.
  EXPECT_EQ(as::settle_at_start(*tracker, "3.1.0", kNowMs, settle).kind, as::SettleOutcome::nothing);
}

// An outbox whose every record fails, to show that an attempt is closed only after its event has
// been taken.
class RefusingOutbox final : public desktop_core::updater::intent::RootOutbox {
 public:
  std::expected<Recorded, desktop_core::util::io::IoError> record_attempt(
      const ls::InstallIntent&, desktop_core::updater::intent::AttemptClass) override {
    return std::unexpected(desktop_core::util::io::IoError(desktop_core::util::io::ErrorKind::Other, "full"));
  }
};

// Analytics settings over an empty data directory of their own: no device is cached there.
desktop_core::analytics::AnalyticsSettings root_settings(const std::filesystem::path& data_dir) {
  desktop_core::analytics::AnalyticsSettings settings;
  settings.data_dir = data_dir;
  settings.app_version = "3.0.2";
  settings.platform = "win32";
  settings.arch = "x64";
  return settings;
}

// The start's sinks: an attempt handed off to another version ten minutes ago is settled once, reported as the
// analytics allow; an outbox that does not record leaves it open for the next start.
TEST_F(HousekeepingFixture, TheStartReportsAnEndedAttemptThroughItsSink) {
  const std::string target = "desktop_core::updater::intent: updater: ";
  // Declared before the table, because the row with the root outbox takes its path and the
  // directory must exist while the rows run.
  const vq_test::TempDir empty;
  const struct {
    const char* what;
    // The flag is true when the analytics are off; a null outbox is allowed with either value and
    // still lets the attempt settle.
    as::StartReportSink sink;
    bool settled;
    // The exact lines from the intent target, in order. With analytics off there is one more line,
    // which says that no event was made.
    std::vector<std::string> lines;
  } rows[] = {
      {"analytics off", {true, nullptr}, true,
       {"INFO " + target + "the analytics are off; the attempt is settled without an event outcome=launch_failed",
        "INFO " + target + "the update attempt is settled outcome=launch_failed"}},
      {"an outbox of no event", {false, nullptr}, true,
       {"INFO " + target + "the update attempt is settled outcome=launch_failed"}},
      {"the root outbox of a launch without a cached device", {false, as::root_outbox_of(root_settings(empty.path()))}, true,
       {"INFO " + target + "the update attempt is settled outcome=launch_failed"}},
      {"an outbox that does not record", {false, std::make_shared<RefusingOutbox>()}, false,
       {"WARN " + target + "the attempt could not be recorded; it closes on the next start outcome=launch_failed"}},
  };
  for (const auto& row : rows) {
    // Exactly 600000 ms old and aimed at another version than the running 3.0.2, so the class is
    // launch_failed in each row and only the sink differs.
    const ls::InstallIntent ended{"a1", "3.0.2", "3.0.3", ls::IntentPhase::handed_off, kNowMs - 600000};
    auto tracker = tracker_with(ended);
    // Hides the fixture's own logs inside the loop, so each row is compared with its own lines
    // only.
    vq_test::LogCapture logs;
    as::AttemptSettler settler = as::reporting_settler(row.sink);
    const as::SettleOutcome outcome = settler(*tracker, "3.0.2", kNowMs);
    // launch_failed comes out as not_applied. If the outbox refuses, the outcome is nothing and
    // the phase stays handed_off, which lets the next start try again.
    EXPECT_EQ(outcome.kind, row.settled ? as::SettleOutcome::not_applied : as::SettleOutcome::nothing) << row.what;
    EXPECT_EQ(logs.lines("desktop_core::updater::intent"), row.lines) << row.what;
    ASSERT_TRUE(tracker->snapshot().install_intent) << row.what;
    EXPECT_EQ(tracker->snapshot().install_intent->state == ls::IntentPhase::settled, row.settled) << row.what;
  }
}

TEST_F(HousekeepingFixture, TheCleanUpThreadStartsOnlyAfterThePublication) {
  auto cleanup = std::make_shared<vq_test::FakeCleanup>();
  int starts = 0;
  // Runs the body at once on the calling thread, so the pass has ended when settle() returns and
  // can be counted without waiting. Returning true means that the thread was started.
  const as::ThreadStarter inline_thread = [&](std::function<void()> body) {
    ++starts;
    body();
    return true;
  };
  auto [published_tx, published_rx] = rt::make_watch<std::uint8_t>(0);
  auto task = rt::spawn(io.get_executor(), as::launch_electron_cleanup(std::move(published_rx), cleanup, inline_thread),
                        lifecycle_test::kNote);
  settle();
  // The starter itself must not be called before the publication; a thread that started early and
  // waited inside would already be wrong.
  EXPECT_EQ(starts, 0);
  published_tx.send(1);
  settle();
  EXPECT_TRUE(task.finished());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(cleanup->passes.load(), 1);
}

TEST_F(HousekeepingFixture, AGoneSenderLetsBothWaitersGoOnAndAThreadFailureIsLogged) {
  auto cleanup = std::make_shared<vq_test::FakeCleanup>();
  auto published = rt::make_watch<std::uint8_t>(0);
  // Copied before the next line moves the receiver away, so each waiter has its own view of the
  // same watch.
  auto sweep_rx = published.second;
  auto cleanup_rx = std::move(published.second);
  { auto gone = std::move(published.first); }
  auto sweep = rt::spawn(io.get_executor(), as::late_sweep("3.1.0", tracker_with(std::nullopt), wall, updater, sweep_rx),
                         lifecycle_test::kNote);
  // The starter refuses. The task must still finish, run no pass on its own thread, and leave one
  // warning as the only trace of the failure.
  auto launch = rt::spawn(io.get_executor(),
                          as::launch_electron_cleanup(cleanup_rx, cleanup, [](std::function<void()>) { return false; }),
                          lifecycle_test::kNote);
  settle();
  EXPECT_TRUE(sweep.finished() && launch.finished());
  // A lost sender counts as permission to go on, not as a reason to give up: without an attempt
  // the sweep runs as usual.
  EXPECT_EQ(updater->sweeps, std::vector<std::uint8_t>{1});
  EXPECT_EQ(cleanup->passes.load(), 0);
  EXPECT_TRUE(logs.contains("WARN desktop_core::app::assembly: electron cleanup: its thread could not be started"));
}

TEST_F(HousekeepingFixture, TheRealThreadRunsThePassUnderItsName) {
  auto cleanup = std::make_shared<vq_test::FakeCleanup>();
  std::promise<std::string> name;
  const as::ThreadStarter starter = as::detached_thread_starter();
  // The thread is detached and can't be joined, so the promise is the only meeting point. The pass
  // must come before set_value: get() below then guarantees that it has ended and that the locals
  // captured by reference are no longer needed for it.
  ASSERT_TRUE(starter([&] {
    cleanup->run_pass();
    name.set_value(rt::current_thread_name());
  }));
  // Both sides go through the same cut, because the platform may keep less than the full name: it
  // has 16 characters, and Linux keeps 15.
  EXPECT_EQ(name.get_future().get(), rt::cut_thread_name("electron-cleanup"));
  EXPECT_EQ(cleanup->passes.load(), 1);
}

// Supplies an empty tray model and worker state; the refresh test looks only at which calls reach
// the UI, not at their content.
class CountingState final : public fx::StateSource {
 public:
  desktop_core::i18n::TrayModel tray_model() override { return {}; }
  desktop_core::worker::supervisor::StatusPair worker_state() override { return {}; }
};

TEST_F(HousekeepingFixture, EveryLaterPhaseChangeRefreshesOnceUntilTheEffectsGo) {
  auto ui = std::make_shared<vq_test::FakeUi>(journal);
  auto effects = fx::Effects::create(io.get_executor(), ui, std::make_shared<CountingState>(), nullptr, nullptr);
  // Only the sender is kept; the loop under test subscribes for itself further down.
  auto phase = rt::make_watch<um::UpdaterStatus>({}).first;
  const auto percent = [](std::uint8_t p) { return um::UpdaterStatus{um::StatusKind::downloading, p, {}, true}; };
  phase.send(percent(1));  // before the subscription: not counted
  auto task = rt::spawn(io.get_executor(), as::refresh_on_phase(phase.subscribe(), effects), lifecycle_test::kNote);
  settle();
  // Subscribing alone refreshes nothing, even though a phase was sent earlier: only changes after
  // it count.
  EXPECT_TRUE(journal->take().empty());
  phase.send(percent(2));
  settle();
  phase.send(percent(3));
  settle();
  // Two changes with a settle() between them give two refreshes, each of them tray first and then
  // dashboard.
  EXPECT_THAT(journal->take(), ElementsAre("render_tray", "refresh_dashboard", "render_tray", "refresh_dashboard"));
  // Both values are sent before the loop gets to run. The watch holds just the latest, so the loop
  // wakes once and refreshes once.
  phase.send(percent(4));
  phase.send(percent(5));  // faster than the loop: one refresh
  settle();
  EXPECT_THAT(journal->take(), ElementsAre("render_tray", "refresh_dashboard"));
  // Lets go of the test's own reference. The loop must not keep the effects alive: at the next
  // phase it finds them gone and ends without drawing anything.
  effects.reset();
  phase.send(percent(6));
  settle();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(journal->take().empty());
}

TEST_F(HousekeepingFixture, OpeningMigratesAndPrunesOldQuarantineCopies) {
  const auto gen = dir / "gen";
  std::filesystem::create_directories(gen);
  // An old-schema file with the setting off; the expectation below that it reads as true can
  // therefore come only from the migration.
  std::ofstream(gen / "config.json") << R"({"schemaVersion": 1, "startServerOnLaunch": false})";
  // Five copies far older than 30 days: the three newest are kept.
  for (int i = 1; i <= 5; ++i) std::ofstream(gen / ("config.corrupt-" + std::to_string(i) + ".json")) << "x";
  // The age of a copy comes from the number in its name, 1 to 5 against the fixed wall time, as
  // the files themselves have just been written. Five old copies less the three kept gives
  // deleted=2.
  auto store = as::open_config_store(gen, *wall);
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->dashboard_settings().start_server_on_launch);  // the one-time migration
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::assembly: old quarantine copies removed deleted=2"));
  logs.clear();
  // Opening the same directory again finds the file migrated and three copies left, so there is
  // nothing to do and nothing may be logged.
  ASSERT_TRUE(as::open_config_store(gen, *wall));
  EXPECT_TRUE(logs.lines(as::kLogTarget).empty());
}

}  // namespace
