/*
 * Checks how an install is admitted and how exit requests are answered while one may be under way.
 * Admission is asked on a rig in which each table row spoils or changes one condition, and has to
 * leave the state as it was. The exit rules are tested twice: first as decide_exit_request() on a
 * bare state, then through the adapter, which turns each decision into a started install, a wait,
 * a native exit or nothing. What ties the requests together is the shared flow state: the attached
 * watch, the first kind that waited, and the mark that the exit was handed over. Setup has to come
 * before build().
 */
#include "core/app/update_install/flow.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/install_flow_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ui = desktop_core::app::update_install;
namespace lc = desktop_core::app::lifecycle;
using desktop_core::util::version::Version;
using testing::ElementsAre;
using vq_test::FlowRig;

// Compared with the age of an attempt on the rig's wall clock. An age of 599999 is still inside
// the window, and 600000 is already past it.
constexpr std::uint64_t kWindow = 600000;
const std::string kWaitingId = "0f3a9c2e-71b4-4d68-8a1b-2c3d4e5f6a7b";
const std::string kOtherId = "11111111-2222-4333-8444-555555555555";

// Folds both results of an admission into one string, so the table needs a single expected column.
// A version has dots and a refusal is a bare number, so the two cannot be confused.
std::string admission_text(const std::expected<Version, ui::Refusal>& admitted) {
  if (admitted) return admitted->fmt();
  return std::to_string(static_cast<int>(admitted.error()));
}

// The untouched rig is admitted, as the first row shows, so a refusal in a later row comes from
// the change that row makes.
TEST(InstallAdmission, RefusesInOrderAndAdmitsTheReadyVersion) {
  struct Case {
    const char* name;
    std::function<void(FlowRig&)> setup;
    std::string expected;  // the version, or the refusal byte
    std::string line;      // a line the admission logs, if any
  };
  const std::vector<Case> cases = {
      {"admitted", [](FlowRig&) {}, "3.0.3", ""},
      {"no exit handler bound", [](FlowRig& r) { r.bind_exit = false; }, "1", ""},
      {"no running version", [](FlowRig& r) { r.ports.running_version.reset(); }, "1", ""},
      {"installs not allowed", [](FlowRig& r) { r.ports.install_allowance = [] { return std::uint8_t{2}; }; }, "1", ""},
      {"an exit under way", [](FlowRig& r) { r.closing->set_closing(); }, "1", ""},
      {"an install that ends in an exit began", [](FlowRig& r) { r.ports.exit_flags->set_exit_after_install(true); },
       "1", ""},
      {"the launch state is being written", [](FlowRig& r) { r.store->busy_reads = 1; }, "255",
       "DEBUG desktop_core::app::update_install: updater: the launch state is being written; read again "
       "code=store_busy"},
      {"an earlier attempt still open",
       [](FlowRig& r) { r.store->put(FlowRig::earlier_attempt(kOtherId, r.wall->at - 1000)); }, "4",
       "INFO desktop_core::app::update_install: updater: an earlier attempt is not settled yet code=attempt_open"},
      {"another attempt than the start's waiting one, past its window",
       [](FlowRig& r) {
         r.ports.waiting_attempt_id = kWaitingId;
         // The age is 600001, past the window, but the id is not the one the start waits for. Age
         // alone does not release an attempt; the id has to match as well.
         r.store->put(FlowRig::earlier_attempt(kOtherId, r.wall->at - kWindow - 1));
       },
       "4", ""},
      {"the start's waiting attempt inside its window",
       [](FlowRig& r) {
         r.ports.waiting_attempt_id = kWaitingId;
         // The age is 599999, the last value at which the waiting attempt still blocks the
         // install.
         r.store->put(FlowRig::earlier_attempt(kWaitingId, r.wall->at - kWindow + 1));
       },
       "4", ""},
      {"the start's waiting attempt past its window",
       [](FlowRig& r) {
         r.ports.waiting_attempt_id = kWaitingId;
         // The age is exactly 600000. The boundary counts as past the window, so the install is
         // admitted.
         r.store->put(FlowRig::earlier_attempt(kWaitingId, r.wall->at - kWindow));
       },
       "3.0.3",
       "INFO desktop_core::app::update_install: updater: the start's waiting attempt is closed before the install "
       "code=start_wait_expired"},
      {"a settled attempt",
       [](FlowRig& r) {
         auto settled = FlowRig::earlier_attempt(kOtherId, std::nullopt);
         // Only the phase is changed. A settled attempt blocks nothing, even with an id other than
         // the waiting one.
         settled.state = desktop_core::store::launch_state::IntentPhase::settled;
         r.store->put(settled);
       },
       "3.0.3", ""},
      {"no ready update", [](FlowRig& r) { r.updater->ready.reset(); }, "1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlowRig rig;
    c.setup(rig);
    rig.build();
    // Capturing starts after build(), so the lines compared below come from the admission alone.
    vq_test::LogCapture logs;
    EXPECT_EQ(admission_text(rig.flow->admit_install()), c.expected);
    // An empty line in a row means that its log output is not checked, not that nothing was
    // logged.
    if (!c.line.empty()) {
      EXPECT_THAT(logs.lines(), ElementsAre(c.line));
    }
    // Admission only reads.
    const ui::InstallFlowState state = rig.state();
    EXPECT_FALSE(state.current);
    EXPECT_FALSE(state.handed_back);
  }
}

// Refusals 1 and 4 turn into 3 while a watch is attached or the exit has been handed over. The
// byte 255 passes through unchanged, whereas the enum form of the same busy store is resolved to
// busy with an install attached and to held without one.
TEST(InstallAdmission, RefineRefusalTurnsNotReadyAndHeldIntoBusyWhileAnInstallIsAttached) {
  FlowRig rig;
  rig.build();
  EXPECT_EQ(ui::refine_refusal(*rig.flow, std::uint8_t{1}), 1);
  rig.flow->lock_state()->current = lc::ExitWatch::create(ui::kNoKind, Version{3, 0, 3});
  EXPECT_EQ(ui::refine_refusal(*rig.flow, std::uint8_t{1}), 3);
  EXPECT_EQ(ui::refine_refusal(*rig.flow, std::uint8_t{4}), 3);
  EXPECT_EQ(ui::refine_refusal(*rig.flow, std::uint8_t{255}), 255);
  EXPECT_EQ(ui::refine_refusal(*rig.flow, ui::Refusal::store_busy), ui::InstallResult::busy);
  rig.flow->lock_state()->current.reset();
  EXPECT_EQ(ui::refine_refusal(*rig.flow, ui::Refusal::store_busy), ui::InstallResult::held);
  // The watch is gone by now, so the last check shows that the handed-over mark is enough by
  // itself.
  rig.flow->lock_state()->handed_back = true;
  EXPECT_EQ(ui::refine_refusal(*rig.flow, std::uint8_t{4}), 3);
}

// One exit machine: a sequence of requests against one state, each with its answer.
TEST(ExitDecision, AnswersByTheStateAndTheRequest) {
  using Kind = ui::ExitAdmission::Kind;
  // The answers, as the cases use them: 2 makes a new watch, 1 joins the existing one, 3 hands the
  // exit over because nothing is installed, 4 hands it over during a hand-back, and 0 absorbs the
  // request.
  struct Request {
    std::uint8_t kind;
    Kind admission;
    std::uint8_t availability;
    std::uint8_t answer;
  };
  struct Case {
    const char* name;
    bool hand_back_pending;
    std::vector<Request> requests;
    std::uint8_t pending_kind;  // at the end
    bool handed_back;
  };
  const std::vector<Case> cases = {
      {"later requests wait for the first install; the first of them keeps its kind", false,
       {{0, Kind::admitted, 0, 2}, {4, Kind::refused, 0, 1}, {3, Kind::admitted, 0, 1}}, 4, false},
      {"a busy launch state still makes a watch, without a preset version", false, {{0, Kind::busy, 0, 2}}, 255,
       false},
      {"nothing to install hands the exit over once; later requests are absorbed", false,
       {{1, Kind::refused, 0, 3}, {0, Kind::admitted, 0, 0}, {3, Kind::refused, 1, 0}}, 255, true},
      {"a request during a hand-back hands over once, then absorbs", true,
       {{0, Kind::admitted, 0, 4}, {3, Kind::refused, 0, 0}}, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One state lives through the whole sequence, since each answer depends on what the earlier
    // requests left behind. In the first case kind 0 makes the watch, 4 becomes the pending kind,
    // and 3 joins without replacing it.
    ui::InstallFlowState state;
    state.hand_back_pending = c.hand_back_pending;
    std::shared_ptr<lc::ExitWatch> first;
    for (const Request& r : c.requests) {
      ui::ExitAdmission admission{r.admission, std::nullopt};
      // A version is supplied only when the request was admitted. In the busy row the new watch
      // therefore has no preset version, and the install has to seek admission itself.
      if (r.admission == Kind::admitted) admission.version = Version{3, 0, 3};
      const ui::ExitDecision decision = ui::decide_exit_request(state, r.kind, admission, r.availability);
      EXPECT_EQ(decision.answer, r.answer);
      // A watch comes back only when there is something to wait for. A handed-over or absorbed
      // request must not give its caller one.
      EXPECT_EQ(decision.watch != nullptr, r.answer == 1 || r.answer == 2);
      if (r.answer == 2) {
        first = decision.watch;
        EXPECT_EQ(first->kind(), r.kind);
        EXPECT_EQ(first->preset_version(), admission.version);
        EXPECT_EQ(state.current, first);
      }
      if (r.answer == 1) {
        EXPECT_EQ(decision.watch, first);
      }
    }
    EXPECT_EQ(state.pending_kind, c.pending_kind);
    EXPECT_EQ(state.handed_back, c.handed_back);
    // The native side is to be finalised exactly when the exit was handed over, so both fields are
    // held to the same expectation.
    EXPECT_EQ(state.finalise_native, c.handed_back);
  }
}

// The gate closes only for kind 3 with availability 1 and a gate not yet committed. Each of the
// other rows changes one of these three and must leave the token alone.
TEST(ExitDecision, TheSessionEndClosesTheGateOfAnInstallerNotYetLaunched) {
  struct Case {
    std::uint8_t kind;
    std::uint8_t availability;
    bool committed_before;
    bool closed_after;  // the gate closed and the token cancelled by the request
  };
  for (const Case& c : {Case{3, 1, false, true}, Case{3, 0, false, false}, Case{3, 2, false, false},
                        Case{0, 1, false, false}, Case{3, 1, true, false}}) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << int(c.availability) << " " << c.committed_before);
    ui::InstallFlowState state;
    state.current = lc::ExitWatch::create(ui::kNoKind, Version{3, 0, 3});
    if (c.committed_before) {
      ASSERT_TRUE(state.current->commit_gate());
    }
    // The answer is 1 in every row: closing the gate does not change the fact that the request
    // waits for the attached install.
    EXPECT_EQ(ui::decide_exit_request(state, c.kind, {}, c.availability).answer, 1);
    EXPECT_EQ(state.current->token().is_cancelled(), c.closed_after);
    // Only a gate left open can still be committed.
    EXPECT_EQ(state.current->commit_gate(), !c.closed_after && !c.committed_before);
  }
}

constexpr const char* kWaits =
    "INFO desktop_core::app::update_install: updater: an exit request waits for the install under way";
constexpr const char* kAbsorbed =
    "DEBUG desktop_core::app::update_install: updater: an exit was handed over already; absorbed";

TEST(ExitAdapter, AnExitWithAReadyUpdateInstallsFirstWithOneWaiter) {
  FlowRig rig;
  // The install runs only once the test drives the loop, after all three requests.
  rig.build();
  vq_test::LogCapture logs;
  // Kind 0 starts the install and the next two requests wait for it. Kind 1 waits as well,
  // although with no install under way it would be handed straight over.
  rig.adapter->request(0);
  rig.adapter->request(4);
  rig.adapter->request(1);
  EXPECT_EQ(logs.count(kWaits), 2u);
  EXPECT_TRUE(logs.contains(
      "INFO desktop_core::app::update_install: updater: an update is ready; installing before the exit"));
  ASSERT_TRUE(rig.state().current);
  EXPECT_EQ(rig.state().current->kind(), 0);
  EXPECT_EQ(rig.state().pending_kind, 4);
  EXPECT_EQ(rig.waiters.load(), 1);
  rig.drive_until([&] { return !rig.state().current; });
  // One install, handed over once with the watch's own kind.
  const std::vector<std::string> entries = rig.journal->entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "take 3.0.3"), 1);
  EXPECT_TRUE(rig.journal->has("installer started"));
  // The pending kind was 4, but this install was begun by an exit, so its own kind 0 is the one
  // handed over.
  EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
  EXPECT_TRUE(rig.state().handed_back);
  EXPECT_EQ(ui::native_state(*rig.adapter), 1);
  rig.adapter->request(0);
  EXPECT_TRUE(logs.contains(kAbsorbed));
  EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
}

TEST(ExitAdapter, ARestartNeverInstallsAndIsHandedStraightOver) {
  FlowRig rig;
  rig.build();
  vq_test::LogCapture logs;
  rig.adapter->request(1);
  // By itself this request would install the ready update first. After the hand-over it is only
  // absorbed.
  rig.adapter->request(0);
  rig.adapter->request(3);
  EXPECT_THAT(rig.native->kinds(), ElementsAre(1));
  EXPECT_FALSE(rig.journal->has("take 3.0.3"));
  EXPECT_EQ(logs.count(kAbsorbed), 2u);
  EXPECT_EQ(rig.waiters.load(), 0);
  EXPECT_EQ(ui::native_state(*rig.adapter), 1);
}

TEST(ExitAdapter, TheSessionEndWithAnInstallUnderWayClosesItsGate) {
  FlowRig rig;  // the backend hands the process over
  rig.build();
  const auto watch = lc::ExitWatch::create(ui::kNoKind, Version{3, 0, 3});
  // The watch is attached by hand and no install task runs, so nothing ends it, and the request
  // has to stay pending without reaching the native exit.
  rig.flow->lock_state()->current = watch;
  vq_test::LogCapture logs;
  rig.adapter->request(3);
  EXPECT_TRUE(logs.contains(kWaits));
  EXPECT_TRUE(logs.contains("INFO desktop_core::app::update_install: updater: the session ends; an installer not yet "
                            "admitted is not launched code=session_end"));
  EXPECT_TRUE(watch->token().is_cancelled());
  // An install that came to its launch now would be refused here, which is how the session end
  // keeps the installer from starting.
  EXPECT_FALSE(watch->commit_gate());
  EXPECT_EQ(rig.state().pending_kind, 3);
  EXPECT_TRUE(rig.native->kinds().empty());
}

// Without a flow there is no state to remember a hand-over, so the second request is not absorbed
// and both reach the native exit.
TEST(ExitAdapter, WithoutAFlowPassesStraightToTheNativeExit) {
  FlowRig rig;
  rig.bind_exit = false;
  rig.build();
  EXPECT_EQ(ui::native_state(*rig.adapter), 0);
  rig.adapter->request(3);
  rig.adapter->request(3);
  EXPECT_THAT(rig.native->kinds(), ElementsAre(3, 3));
  EXPECT_EQ(ui::native_state(*rig.adapter), 1);
}

TEST(ExitAdapter, BindsOnceAndAnUnboundFlowHandsNothingOver) {
  FlowRig rig;
  rig.bind_exit = false;
  rig.build();
  vq_test::LogCapture logs;
  ui::request_exit(*rig.flow, 0);
  EXPECT_THAT(logs.lines(), ElementsAre("WARN desktop_core::app::update_install: updater: no exit adapter bound; "
                                        "the exit is not handed over"));
  // The first binding succeeds. The two after it reuse one bound side each, first the flow and
  // then the adapter; both are turned down with a debug line and leave the first pair in place.
  ui::bind(*rig.adapter, rig.flow);
  const auto second = ui::new_exit_adapter(std::make_shared<vq_test::FakeNativeExit>(rig.journal));
  ui::bind(*second, rig.flow);
  ui::bind(*rig.adapter, ui::InstallFlow::create(rig.ports));
  EXPECT_EQ(logs.count("DEBUG desktop_core::app::update_install: updater: the install flow is bound already"), 1u);
  EXPECT_EQ(logs.count("DEBUG desktop_core::app::update_install: updater: an install flow is attached already"), 1u);
  EXPECT_EQ(rig.adapter->flow(), rig.flow);
  // The flow asks the first native handler directly, never an adapter.
  ui::request_exit(*rig.flow, 4);
  EXPECT_THAT(rig.native->kinds(), ElementsAre(4));
}

TEST(ExitFlags, AnExitIsUnderWayWhenAnyOfTheThreeHolds) {
  auto closing = std::make_shared<lc::ClosingFlags>();
  ui::ExitFlags flags(closing);
  EXPECT_FALSE(ui::exit_under_way(flags, false));
  EXPECT_TRUE(ui::exit_under_way(flags, true));
  flags.set_exit_after_install(true);
  EXPECT_TRUE(ui::exit_under_way(flags, false));
  // Cleared again so that the final check depends on the closing flag alone. That flag is set
  // through the shared pointer after ExitFlags was built, so it has to be read live.
  flags.set_exit_after_install(false);
  closing->set_closing();
  EXPECT_TRUE(ui::exit_under_way(flags, false));
}

}  // namespace
