/*
 * Runs whole installs against fakes and checks both where each run stops and what it leaves
 * behind. A run is admitted unless its watch has a preset version, takes the candidate, verifies
 * it, pauses the session, verifies again, records the attempt, launches, and then hands the exit
 * over or gives the app back. The journal shared by the fakes keeps the order of these steps, and
 * the watch carries cuts into the run and its decision and end out of it. Order matters most
 * around the launch: an installer that hands over needs its record written first, while an
 * in-place swap is recorded afterwards.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/update_install/flow.hpp"
#include "tests/support/install_flow_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ui = desktop_core::app::update_install;
namespace lc = desktop_core::app::lifecycle;
namespace um = desktop_core::updater::machine;
namespace ls = desktop_core::store::launch_state;
namespace rt = desktop_core::rt;
using desktop_core::util::version::Version;
using Stage = um::FailureStage;
using testing::ElementsAre;
using vq_test::FlowRig;
using namespace std::chrono_literals;

constexpr std::uint64_t kWindow = 600000;
const std::string kWaitingId = "0f3a9c2e-71b4-4d68-8a1b-2c3d4e5f6a7b";

// The version is preset, so a run with this watch does not depend on the admission check to choose
// one.
std::shared_ptr<lc::ExitWatch> user_watch() { return lc::ExitWatch::create(ui::kNoKind, Version{3, 0, 3}); }

// Counts exact matches, so a step done twice is caught; the journal's has() would accept it.
std::size_t count(const std::vector<std::string>& entries, const std::string& entry) {
  return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

// Each row of the outcome table, from a user install of the ready 3.0.3 with a preset version unless the row
// says otherwise.
TEST(InstallRun, EachWayTheRunStopsGivesItsOutcome) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&, const std::shared_ptr<lc::ExitWatch>&)> setup;
    ui::InstallOutcome outcome;  // result and detail only for progress 0 and 1
    // When false, the watch has no version and the run has to pass the admission itself. The rows
    // that stop at or before the admission use this.
    bool preset = true;
  };
  // Returns a callback for a later hook. It holds its own pointer to the watch and sets the flag
  // only when the hook fires, which places the cut at one exact step of the run.
  const auto cut = [](const std::shared_ptr<lc::ExitWatch>& watch) {
    return [watch] { watch->set(lc::WatchFlag::cut); };
  };
  // An outcome lists progress, result and detail. Progress is 0 up to the pause, 1 from the pause
  // to a launch that failed, 2 once the installer runs or the swap is in place, and 3 when the
  // launch did not return. A detail of 255 means that no failure is reported to the updater.
  const std::vector<Case> cases = {
      {"cut before the admission", [](FlowRig&, const auto& w) { w->set(lc::WatchFlag::cut); },
       {0, ui::InstallResult::not_ready, 255}, false},
      {"the admission refuses", [](FlowRig& r, const auto&) { r.updater->ready.reset(); },
       {0, ui::InstallResult::not_ready, 255}, false},
      {"the start's waiting attempt stays open",
       [](FlowRig& r, const auto&) {
         r.ports.waiting_attempt_id = kWaitingId;
         // The attempt is 1000 old against a window of 600000, so it still blocks, and the run
         // stops before it takes the candidate.
         r.store->put(FlowRig::earlier_attempt(kWaitingId, r.wall->at - 1000));
       },
       {0, ui::InstallResult::held, 255}},
      {"the update is no longer ready", [](FlowRig& r, const auto&) { r.updater->take_answers = false; },
       {0, ui::InstallResult::changed, 255}},
      {"no installer backend", [](FlowRig& r, const auto&) { r.updater->backend.reset(); },
       {0, ui::InstallResult::failed, 8}},
      {"the candidate changed before the pause",
       [](FlowRig& r, const auto&) { r.backend->script_verify({Stage::of(Stage::Tag::identity)}); },
       {0, ui::InstallResult::changed, 11}},
      {"cut before the pause", [&](FlowRig& r, const auto& w) { r.backend->on_verify = cut(w); },
       {0, ui::InstallResult::changed, 8}},
      {"cut during the pause", [&](FlowRig& r, const auto& w) { r.session->on_pause = cut(w); },
       {1, ui::InstallResult::changed, 8}},
      {"the candidate changed during the pause",
       [](FlowRig& r, const auto&) { r.backend->script_verify({std::nullopt, Stage::of(Stage::Tag::version)}); },
       {1, ui::InstallResult::changed, 11}},
      {"no attempt id", [](FlowRig& r, const auto&) { r.random->fails = true; }, {1, ui::InstallResult::failed, 8}},
      {"the prepared stage not recorded", [](FlowRig& r, const auto&) { r.store->fail_stage = "prepared"; },
       {1, ui::InstallResult::failed, 8}},
      {"the launch failed",
       [](FlowRig& r, const auto&) { r.backend->launch_answer = vq_test::FakeInstallBackend::Launch::fail; },
       {1, ui::InstallResult::failed, 9}},
      {"the launch failed at the swap's location",
       [](FlowRig& r, const auto&) {
         r.backend->launch_answer = vq_test::FakeInstallBackend::Launch::fail;
         // The same failed launch gives detail 0 with this stage and 9 with the default one, so
         // the stage decides what the updater is told.
         r.backend->launch_failure = Stage{Stage::Tag::swap, 1};
       },
       {1, ui::InstallResult::failed, 0}},
      {"the launch found the candidate changed",
       [](FlowRig& r, const auto&) {
         r.backend->launch_answer = vq_test::FakeInstallBackend::Launch::fail;
         // A launch that reports a changed candidate is treated like a failed verification: the
         // result is changed with detail 11, and the candidate is not discarded.
         r.backend->launch_failure = Stage::of(Stage::Tag::changed);
       },
       {1, ui::InstallResult::changed, 11}},
      {"the installer runs", [](FlowRig&, const auto&) {}, {2, ui::InstallResult::started, 255}},
      {"the new version is in place", [](FlowRig& r, const auto&) { r.backend->hands_over = false; },
       {2, ui::InstallResult::started, 255}},
      {"the launch did not return",
       [](FlowRig& r, const auto&) { r.backend->launch_answer = vq_test::FakeInstallBackend::Launch::panic; },
       {3, ui::InstallResult::failed, 255}},
  };
  ASSERT_EQ(Stage({Stage::Tag::swap, 1}).name(), "swap_location");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    const auto watch = lc::ExitWatch::create(ui::kNoKind, c.preset ? std::optional(Version{3, 0, 3}) : std::nullopt);
    // Setup runs before build() because some rows change the ports, the backend or the store that
    // the flow is built on.
    c.setup(rig, watch);
    rig.build();
    std::optional<ui::InstallOutcome> outcome;
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine frame, whereas captures would live only as long as the closure. The out
    // pointer refers to a local, so the test has to drive the task to its end before leaving the
    // scope.
    auto task = [](std::shared_ptr<ui::InstallFlow> flow, std::shared_ptr<lc::ExitWatch> watch,
                   std::optional<ui::InstallOutcome>* out) -> boost::asio::awaitable<void> {
      auto running = ui::install_task(std::move(flow), std::move(watch));
      *out = co_await std::move(running);
    };
    // Attached by hand because the task is spawned directly. The check at the end of the loop
    // shows that the run detaches its watch whichever way it stops.
    rig.flow->lock_state()->current = watch;
    (void)rt::spawn(rig.io.get_executor(), task(rig.flow, watch, &outcome), {"test", "install"});
    rig.drive_until([&] { return outcome.has_value(); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->progress, c.outcome.progress);
    if (c.outcome.progress < 2) {
      EXPECT_EQ(*outcome, c.outcome);
      EXPECT_EQ(watch->value().end_code, static_cast<std::uint8_t>(c.outcome.result));
    } else {
      // A launch that succeeded decides 0 and ends with 0. One that did not return decides 2 and
      // ends with 6, so a waiter can tell that nobody knows whether the installer runs.
      EXPECT_EQ(watch->value().end_code, c.outcome.progress == 2 ? 0 : 6);
      EXPECT_EQ(watch->value().decision, c.outcome.progress == 2 ? 0 : 2);
    }
    // The updater hears the install's end of every install that took the candidate and stopped.
    const std::vector<std::string> entries = rig.journal->entries();
    EXPECT_EQ(count(entries, "finish " + std::to_string(c.outcome.detail)), c.outcome.detail == 255 ? 0u : 1u);
    // Only a launch that failed for another reason than a changed candidate discards it.
    EXPECT_EQ(count(entries, "discard"), c.outcome.progress == 1 && c.outcome.detail != 8 && c.outcome.detail != 11
                                             ? 1u
                                             : 0u);
    EXPECT_FALSE(rig.state().current);
  }
}

TEST(InstallRun, AnInstallerThatHandsOverGetsItsHandedOffRecordFirst) {
  FlowRig rig;
  const auto watch = lc::ExitWatch::create(0, Version{3, 0, 3});
  EXPECT_EQ(rig.install(watch), ui::InstallResult::started);
  // The launch entry records what the store held at that moment. Seeing handed-off there proves
  // that the write came before the launch, and not merely that it happened.
  EXPECT_TRUE(rig.journal->has("launch no_restart=1 stored=handed-off"));
  EXPECT_LT(rig.journal->index_of("write prepared"), rig.journal->index_of("write handed_off"));
  const std::optional<ls::InstallIntent> stored = rig.store->stored();
  ASSERT_TRUE(stored);
  // The stamp is the wall clock's reading, which later starts compare with the window.
  EXPECT_EQ(stored->handed_off_at, rig.wall->at.load());
  EXPECT_EQ(stored->from, "3.0.2");
  EXPECT_EQ(stored->to, "3.0.3");
  // The length of a UUID in text form with its four hyphens.
  EXPECT_EQ(stored->attempt_id.size(), 36u);
  EXPECT_TRUE(watch->is(lc::WatchFlag::hand_over_first));
  EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
}

// The prepared record is written and only the second write fails. Without a hand-off record the
// next start could not account for an installer that took over, so the run stops short of the
// launch.
TEST(InstallRun, AFailedHandedOffWriteNeverStartsTheInstaller) {
  FlowRig rig;
  rig.store->fail_stage = "handed_off";
  vq_test::LogCapture logs;
  EXPECT_EQ(rig.install(lc::ExitWatch::create(0, Version{3, 0, 3})), ui::InstallResult::failed);
  // The entry names the state the store would have had at a launch here: still prepared, since the
  // handed-off write failed.
  EXPECT_FALSE(rig.journal->has("launch no_restart=1 stored=prepared"));
  EXPECT_TRUE(logs.contains(
      "WARN desktop_core::app::update_install: updater: the update attempt could not be recorded code=handed_off"));
  // The prepared attempt is closed as not applied through the outbox owner.
  EXPECT_EQ(rig.store->stored_state(), "settled");
  const auto stored = rig.store->stored();
  EXPECT_TRUE(rig.journal->has("report " + stored->attempt_id + " launch_failed=0"));
  // The exit install still hands its exit over.
  EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
}

// The order is the reverse of an installer that hands over: this process survives the swap and can
// write afterwards. A failed write then cannot undo the swap, so the install still counts as
// started and the record stays at prepared.
TEST(InstallRun, AnInPlaceSwapIsLaunchedBeforeTheHandOffIsWritten) {
  for (const bool write_fails : {false, true}) {
    SCOPED_TRACE(write_fails);
    FlowRig rig;
    rig.backend->hands_over = false;
    if (write_fails) rig.store->fail_stage = "handed_off";
    const auto watch = user_watch();
    EXPECT_EQ(rig.install(watch), ui::InstallResult::started);
    EXPECT_TRUE(rig.journal->has("launch no_restart=0 stored=prepared"));
    EXPECT_LT(rig.journal->index_of("installer started"), rig.journal->index_of("write handed_off"));
    EXPECT_EQ(rig.store->stored_state(), write_fails ? "prepared" : "handed-off");
    // A user install's swap restarts the app into the new version.
    EXPECT_THAT(rig.native->kinds(), ElementsAre(1));
  }
}

TEST(InstallRun, ACutDuringThePauseRecordsNoAttempt) {
  FlowRig rig;
  const auto watch = user_watch();
  // The flag is set while the pause is running, after the first checks have passed. The run has to
  // look at it again after the pause and before it writes the attempt.
  rig.session->on_pause = [watch] { watch->set(lc::WatchFlag::cut); };
  EXPECT_EQ(rig.install(watch), ui::InstallResult::changed);
  EXPECT_FALSE(rig.journal->has("write prepared"));
  EXPECT_EQ(rig.store->stored_state(), "none");
}

TEST(InstallRun, APanicAfterTheLaunchStillDecidesZeroAndHandsTheExitOver) {
  struct Case {
    std::uint8_t kind;
    int handed_over;
  };
  // An install begun by an exit hands over its own kind, 0 or 3. A user install has none and hands
  // over 1, the restart into the swapped version.
  for (const Case& c : {Case{ui::kNoKind, 1}, Case{0, 0}, Case{3, 3}}) {
    SCOPED_TRACE(int(c.kind));
    FlowRig rig;
    rig.backend->hands_over = false;
    // The wall clock read for the hand-off stamp, just after the swap, throws.
    rig.backend->on_verify = [wall = rig.wall, n = std::make_shared<int>(0)] {
      // Verification runs once before the pause and once after it, and the second call arms the
      // throw. The counter is behind a shared pointer because std::function may copy the lambda,
      // and the copies have to count together.
      if (++*n == 2) wall->throw_now = true;
    };
    vq_test::LogCapture logs;
    const auto watch = lc::ExitWatch::create(c.kind, Version{3, 0, 3});
    // The swap took place before the throw, so reporting a failure would be wrong: the new version
    // is in place and the exit still has to follow.
    EXPECT_EQ(rig.install(watch), ui::InstallResult::started);
    EXPECT_TRUE(logs.contains(
        "WARN desktop_core::app::update_install: updater: the install did not finish code=install_panicked"));
    EXPECT_TRUE(watch->is(lc::WatchFlag::launched));
    EXPECT_EQ(watch->value(), (lc::WatchValue{true, 0, 0}));
    EXPECT_THAT(rig.native->kinds(), ElementsAre(c.handed_over));
  }
}

TEST(InstallRun, EveryExitKindLaunchesWithoutARestart) {
  // The elements are written as std::uint8_t because a braced list in a range-for needs one common
  // type, and bare literals would be int beside kNoKind.
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{3}, ui::kNoKind}) {
    SCOPED_TRACE(int(kind));
    FlowRig rig;
    EXPECT_EQ(rig.install(lc::ExitWatch::create(kind, Version{3, 0, 3})), ui::InstallResult::started);
    // Only the user install, which has no exit kind, lets the installer start the app again.
    // Whoever asked for an exit should not see the app come back.
    const std::string flag = kind == ui::kNoKind ? "0" : "1";
    EXPECT_TRUE(rig.journal->has("launch no_restart=" + flag + " stored=handed-off"));
  }
}

TEST(InstallRun, AUserInstallGivesABusyLaunchStateFifteenSeconds) {
  FlowRig rig;
  rig.ports.waiting_attempt_id = kWaitingId;
  // The count is too large to run out, so only the time limit can end the reading.
  rig.store->busy_reads = SIZE_MAX;
  vq_test::LogCapture logs;
  const rt::Instant start = rig.clock->now();
  const auto watch = user_watch();
  EXPECT_EQ(rig.install(watch), ui::InstallResult::held);
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::update_install: updater: the launch state stayed busy; the "
                            "waiting attempt stays code=store_busy"));
  EXPECT_EQ(rig.clock->now() - start, 15s);
  // Fifteen seconds hold 300 steps of 50 ms, and the read at time zero makes it 301.
  EXPECT_EQ(rig.store->reads(), 301u);  // every 50 ms, from 0 s to 15 s
  EXPECT_FALSE(rig.journal->has("take 3.0.3"));
}

TEST(InstallRun, AnExitInstallReadsABusyLaunchStateEveryFiftyMillisecondsUntilItIsFree) {
  FlowRig rig;
  rig.ports.waiting_attempt_id = kWaitingId;
  // The store becomes free only after about 30 s, twice the limit of a user install. An exit
  // install keeps reading past that point, because its limit comes from a cut by the exit waiter,
  // and none is started here.
  rig.store->busy_reads = 600;  // 30 s
  std::vector<rt::Instant> reads;
  rig.store->on_busy_read = [&] { reads.push_back(rig.clock->now()); };
  EXPECT_EQ(rig.install(lc::ExitWatch::create(0, Version{3, 0, 3})), ui::InstallResult::started);
  // Stops the test if reads are missing; with an empty list the loop below would compare nothing
  // and pass.
  ASSERT_EQ(reads.size(), 600u);
  for (std::size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i] - reads[i - 1], 50ms);
}

// An expired attempt has to be settled before a new one may be recorded. With the analytics on,
// that needs the outbox owner; with them off, it is settled without an owner or a report. If it
// cannot be settled in this process, the install is held and the attempt is left to the next
// start.
TEST(InstallRun, TheStartsExpiredWaitingAttemptIsClosedBeforeTheInstall) {
  struct Case {
    const char* name;
    std::function<void(vq_test::FakeAttemptSink&)> setup;
    bool installs;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"through the outbox owner", [](auto&) {}, true,
       "INFO desktop_core::app::update_install: updater: the start's waiting attempt is settled code=reclosed"},
      {"the analytics are off", [](auto& s) { s.off = true; s.owner_runs = false; }, true,
       "INFO desktop_core::app::update_install: updater: the start's waiting attempt is settled code=reclosed"},
      {"no delivery in this process", [](auto& s) { s.no_delivery = true; }, false,
       "INFO desktop_core::app::update_install: updater: no delivery in this process; the waiting attempt closes on "
       "the next start code=settle_deferred"},
      {"no outbox owner", [](auto& s) { s.owner_runs = false; }, false,
       "WARN desktop_core::app::update_install: updater: no outbox owner runs; the waiting attempt closes on the next "
       "start code=settle_deferred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    rig.ports.waiting_attempt_id = kWaitingId;
    // The age equals the window exactly, the first value at which the admission lets the waiting
    // attempt through.
    rig.store->put(FlowRig::earlier_attempt(kWaitingId, rig.wall->at - kWindow));
    c.setup(*rig.sink);
    vq_test::LogCapture logs;
    // Admitted at the exit (no preset version): the admission lets the expired attempt through.
    const auto watch = lc::ExitWatch::create(0, std::nullopt);
    EXPECT_EQ(rig.install(watch),
              c.installs ? ui::InstallResult::started : ui::InstallResult::held);
    EXPECT_TRUE(logs.contains(c.line));
    EXPECT_EQ(rig.journal->has("settle " + kWaitingId), c.installs);
    // A report goes out only if the attempt was settled and the analytics are on. The watch's
    // admitted flag and the state's report_admitted follow the same condition.
    EXPECT_EQ(rig.journal->has("report " + kWaitingId + " launch_failed=1"), c.installs && !rig.sink->off);
    EXPECT_EQ(watch->is(lc::WatchFlag::admitted), c.installs && !rig.sink->off);
    EXPECT_EQ(rig.state().report_admitted, c.installs && !rig.sink->off);
    if (c.installs) {
      // Recording the new attempt first would replace the waiting one in the store before it was
      // settled.
      EXPECT_LT(rig.journal->index_of("settle " + kWaitingId), rig.journal->index_of("write prepared"));
    }
  }
}

TEST(InstallRun, AUserInstallThatStopsAfterThePauseHandsTheAppBack) {
  FlowRig rig;
  // The first verification passes and the second finds another version, so the run stops after the
  // session was paused and has something to give back.
  rig.backend->script_verify({std::nullopt, Stage::of(Stage::Tag::version)});
  rig.build();
  EXPECT_EQ(rig.install(user_watch()), ui::InstallResult::changed);
  const std::vector<std::string> entries = rig.journal->entries();
  // Taking the last four entries pins both their order and the fact that nothing follows the
  // refresh. It needs a journal of at least four entries.
  const std::vector<std::string> tail(entries.end() - 4, entries.end());
  EXPECT_THAT(tail, ElementsAre("finish 11", "hand_back", "notice 3 de", "refresh"));
  // No exit is to follow this install, so the flag has to be down again; left set, it would make
  // later admissions refuse.
  EXPECT_FALSE(rig.ports.exit_flags->exit_after_install());
  const ui::InstallFlowState state = rig.state();
  EXPECT_FALSE(state.hand_back_pending);
  EXPECT_FALSE(state.handed_back);
  EXPECT_TRUE(rig.native->kinds().empty());
}

TEST(InstallRun, AnExitThatWaitedGoesOnWhenAUserInstallStops) {
  FlowRig rig;
  rig.backend->script_verify({Stage::of(Stage::Tag::version)});
  rig.build();
  const auto watch = user_watch();
  // Attached so that the restart finds an install under way and waits; otherwise it would go to
  // the native exit at once. It is detached again before install() runs the same watch, while the
  // pending kind stays in the state.
  rig.flow->lock_state()->current = watch;
  rig.adapter->request(1);
  rig.flow->lock_state()->current.reset();
  EXPECT_EQ(rig.install(watch), ui::InstallResult::changed);
  // The restart that waited is handed over once, and the app is not handed back.
  EXPECT_THAT(rig.native->kinds(), ElementsAre(1));
  EXPECT_FALSE(rig.journal->has("hand_back"));
  // With the exit handed over, later requests are absorbed, so the restart cannot be handed over a
  // second time.
  EXPECT_TRUE(rig.state().handed_back);
}

}  // namespace
