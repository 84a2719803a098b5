// The exit side of the install flow on the virtual clock: the swap deadline shared by every exit waiter of one
// install, the cut, a launch that committed its gate, and the install at the event loop's end.

#include "core/app/update_install/exit.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/install_flow_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ui = desktop_core::app::update_install;
namespace lc = desktop_core::app::lifecycle;
namespace rt = desktop_core::rt;
using desktop_core::util::version::Version;
using std::chrono::seconds;
using testing::ElementsAre;
using testing::IsEmpty;

// Both constants hold the whole captured line, level and logger name included, so a change of
// level fails the match as surely as a change of text.
constexpr const char* kCutLine =
    "WARN desktop_core::app::update_install: updater: the install did not reach the swap in time; the exit goes on "
    "code=install_cut";
constexpr const char* kSessionEnd =
    "INFO desktop_core::app::update_install: updater: the session ends; an installer not yet admitted is not "
    "launched code=session_end";

// A flow whose exit requests start the real exit waiter; the test keeps each waiter's handle.
struct ExitRig : vq_test::FlowRig {
  // The port is replaced in the constructor, before a test calls build(). The lambda captures this
  // and appends to handles, so the rig has to stay at the address where it was constructed.
  ExitRig() {
    ports.exit_waiter = [this](const std::shared_ptr<ui::InstallFlow>& flow,
                               const std::shared_ptr<lc::ExitWatch>& watch) {
      handles.push_back(ui::spawn_exit_waiter(flow, watch));
    };
  }

  rt::Duration since_start() const { return clock->now() - start; }
  // Drives until the only waiter ended; its answer (0 when it gave none).
  std::uint8_t waiter_answer() {
    // With no waiter, or with two, there is no single answer to report, so the helper gives 0 at
    // once instead of driving the clock.
    if (handles.size() != 1) return 0;
    drive_until([&] { return handles[0].finished(); });
    // Two layers can be empty: what take() returns, and the result inside it. Both are tested
    // before the value is read.
    auto ended = handles[0].take();
    return ended && *ended ? **ended : 0;
  }
  // A user install (kind 255) attached and running.
  std::shared_ptr<lc::ExitWatch> user_install() {
    auto watch = flow->user_attempt(Version{3, 0, 3});
    // The watch is attached before the task is spawned, so an exit request made from here on finds
    // an install under way and waits for it.
    flow->lock_state()->current = watch;
    (void)flow->spawn_install(watch);
    vq_test::settle(io, pool, &launch_hold);
    return watch;
  }
  std::uint8_t loop_end() {
    rt::JoinHandle<std::uint8_t> handle =
        rt::spawn(io.get_executor(), ui::install_at_loop_end(adapter, ui::kSwapBudget), {"test", "loop end"});
    drive_until([&] { return handle.finished(); });
    auto ended = handle.take();
    return ended && *ended ? **ended : 0;
  }

  // Base classes are constructed before members, so the rig's clock exists when this reads it.
  // Every elapsed time in these tests counts from this instant.
  const rt::Instant start = clock->now();
  std::vector<rt::JoinHandle<std::uint8_t>> handles;
};

// The pause before the swap is placed one second to either side of the 15 s deadline. A pause of
// 14 s lets the installer start and ends the waiter at 14 s; one of 16 s is still running at 15 s,
// so the waiter cuts the install there.
TEST(InstallBeforeExit, AnInstallerThatReachesTheSwapInTimeRunsAndOneThatDoesNotIsCut) {
  struct Case {
    seconds due;
    bool starts;
    std::uint8_t answer;
    seconds ends_at;
  };
  for (const Case& c : {Case{seconds(14), true, ui::kWaitDecided, seconds(14)},
                        Case{seconds(16), false, ui::kWaitCut, seconds(15)}}) {
    SCOPED_TRACE(c.due.count());
    ExitRig rig;
    rig.session->pause_takes = c.due;
    rig.build();
    vq_test::LogCapture logs;
    rig.adapter->request(0);
    EXPECT_EQ(rig.waiter_answer(), c.answer);
    // Read straight after waiter_answer(), which stops driving once the waiter has ended, so the
    // elapsed time is the moment of the waiter's end and not that of the install.
    EXPECT_EQ(rig.since_start(), c.ends_at);
    EXPECT_EQ(logs.contains(kCutLine), !c.starts);
    // The cut install is still in its pause here and has one more second to go. Only once it has
    // detached itself does a missing "installer started" entry prove that it was not launched.
    rig.drive_until([&] { return !rig.state().current; });
    EXPECT_EQ(rig.journal->has("installer started"), c.starts);
    // The exit is handed over once: by the install's end, or by the cut while the install's task still runs.
    EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
    EXPECT_EQ(ui::native_state(*rig.adapter), 1);
  }
}

// The deadline belongs to the install and not to the request: the second request comes at 10 s,
// yet the cut falls at 15 s and not at 25 s.
TEST(InstallBeforeExit, ASecondRequestStartsNoSecondWaiterAndKeepsTheDeadline) {
  ExitRig rig;
  rig.session->pause_takes = seconds(16);
  rig.build();
  rig.adapter->request(0);
  // Lets the work started by the first request run at time zero, before the clock jumps by ten
  // seconds.
  vq_test::settle(rig.io, rig.pool);
  rig.clock->advance(seconds(10));
  rig.adapter->request(4);
  EXPECT_EQ(rig.handles.size(), 1u);
  EXPECT_EQ(rig.waiter_answer(), ui::kWaitCut);
  EXPECT_EQ(rig.since_start(), seconds(15));
  // The kind handed over is 0, from the request that began the install; the later 4 does not
  // replace it.
  EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
}

// A user install has no exit kind of its own, so the cut takes the kind from the request that
// waited, and changes some on the way: 1 goes over as 0, and 2 as 4. An install that stops by
// itself passes a waiting 1 on unchanged, as the run tests show.
TEST(InstallBeforeExit, AUserInstallCutAtTheDeadlineHandsOverThePendingKind) {
  struct Case {
    std::uint8_t pending;
    int handed_over;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 4}, Case{0, 0}}) {
    SCOPED_TRACE(int(c.pending));
    ExitRig rig;
    rig.session->pause_takes = seconds(30);
    rig.build();
    const auto watch = rig.user_install();
    rig.adapter->request(c.pending);
    ASSERT_EQ(rig.handles.size(), 1u);
    EXPECT_EQ(rig.waiter_answer(), ui::kWaitCut);
    // The flag on the shared watch is how the waiter's cut reaches the install, which finds it set
    // when its pause is over.
    EXPECT_TRUE(watch->is(lc::WatchFlag::cut));
    EXPECT_THAT(rig.native->kinds(), ElementsAre(c.handed_over));
    // The cut install stops after its pause and hands nothing over again.
    rig.drive_until([&] { return !rig.state().current; });
    EXPECT_FALSE(rig.journal->has("installer started"));
    EXPECT_THAT(rig.native->kinds(), ElementsAre(c.handed_over));
  }
}

// A waiter can start after its watch has already been settled, by a decision or by a published
// end. It must then return without any time passing and without handing over an exit, since it has
// nothing left to wait for.
TEST(InstallBeforeExit, AWatchDecidedOrEndedBeforeTheWaiterStartsEndsItAtOnce) {
  for (const bool decided : {true, false}) {
    SCOPED_TRACE(decided);
    ExitRig rig;
    rig.build();
    const auto watch = lc::ExitWatch::create(0, Version{3, 0, 3});
    if (decided) {
      watch->decide_once(1);
    } else {
      watch->publish_end(6);
    }
    // Spawned directly and not through the port, so the handle is stored by hand for
    // waiter_answer() to find.
    rig.handles.push_back(ui::spawn_exit_waiter(rig.flow, watch));
    vq_test::drain(rig.io);
    ASSERT_TRUE(rig.handles[0].finished());
    EXPECT_EQ(rig.waiter_answer(), ui::kWaitDecided);
    EXPECT_EQ(rig.since_start(), seconds(0));
    EXPECT_THAT(rig.native->kinds(), IsEmpty());
  }
}

// The launch begins at 14 s and is held, so at the 15 s deadline it can no longer be called off.
// The waiter then stays until the launch returns, here at 17 s, but no longer than 20 s. Both ends
// count as decided, and no cut is logged.
TEST(InstallBeforeExit, ALaunchUnderWayAtTheDeadlineMayFinishUntilTheWatchdogCouldBeArmed) {
  struct Case {
    std::optional<seconds> returns_at;  // none: never
    seconds ends_at;
  };
  for (const Case& c : {Case{seconds(17), seconds(17)}, Case{std::nullopt, seconds(20)}}) {
    SCOPED_TRACE(c.ends_at.count());
    ExitRig rig;
    rig.session->pause_takes = seconds(14);
    rig.backend->hold = &rig.launch_hold;
    rig.build();
    vq_test::LogCapture logs;
    rig.adapter->request(0);
    rig.drive_until([&] { return rig.since_start() >= seconds(15); });
    // These two checks establish the situation under test: the launch has begun, and the waiter
    // has outlived the ordinary deadline.
    ASSERT_TRUE(rig.journal->has("installer started"));
    ASSERT_FALSE(rig.handles.at(0).finished());
    if (c.returns_at) {
      // The clock is moved to the exact second before the hold opens, so the waiter's end can be
      // compared with 17 s for equality.
      rig.clock->advance_to(rig.start + *c.returns_at);
      rig.launch_hold.open();
    }
    EXPECT_EQ(rig.waiter_answer(), ui::kWaitDecided);
    EXPECT_EQ(rig.since_start(), c.ends_at);
    EXPECT_FALSE(logs.contains(kCutLine));
    EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
    // The install's own hand-over finds the exit handed back.
    rig.launch_hold.open();
    rig.drive_until([&] { return !rig.state().current; });
    EXPECT_THAT(rig.native->kinds(), ElementsAre(0));
  }
}

// The rig has a ready update, yet the loop's end does not start an installer that hands over. It
// also leaves the native exit alone, so the native state stays 0.
TEST(InstallAtLoopEnd, WithNothingToWaitForAnswersTwoAndStartsNothing) {
  struct Case {
    const char* name;
    bool bind;
    bool handed_back;
  };
  for (const Case& c : {Case{"no flow attached", false, false},
                        Case{"an installer that hands over, nothing under way", true, false},
                        Case{"the exit handed back already", true, true}}) {
    SCOPED_TRACE(c.name);
    ExitRig rig;
    rig.bind_exit = c.bind;
    rig.build();
    if (c.handed_back) rig.flow->lock_state()->handed_back = true;
    EXPECT_EQ(rig.loop_end(), ui::kWaitNothing);
    EXPECT_FALSE(rig.journal->has("take 3.0.3"));
    EXPECT_THAT(rig.native->kinds(), IsEmpty());
    EXPECT_EQ(ui::native_state(*rig.adapter), 0);
  }
}

// An in-place swap is the case in which the loop's end does begin an install. The exit it hands
// over afterwards has kind 3, the session end.
TEST(InstallAtLoopEnd, AnInPlaceSwapWithAReadyUpdateIsInstalledFirst) {
  ExitRig rig;
  rig.backend->hands_over = false;
  rig.build();
  vq_test::LogCapture logs;
  EXPECT_EQ(rig.loop_end(), ui::kWaitDecided);
  EXPECT_TRUE(logs.contains(
      "INFO desktop_core::app::update_install: updater: the loop ends with a ready update; installing first"));
  EXPECT_FALSE(logs.contains(kSessionEnd));
  EXPECT_TRUE(rig.journal->has("installer started"));
  // The loop's end returns once the swap is decided; the install still has to be driven until it
  // hands the exit over and detaches.
  rig.drive_until([&] { return !rig.state().current; });
  EXPECT_THAT(rig.native->kinds(), ElementsAre(3));
  EXPECT_EQ(ui::native_state(*rig.adapter), 1);
}

// The session-end line is logged in both cases, so the token tells them apart: it is cancelled
// while the install is still pausing, and left alone once the launch has begun.
TEST(InstallAtLoopEnd, AnInstallUnderWayHasItsGateClosedUnlessItsLaunchBegan) {
  for (const bool launching : {false, true}) {
    SCOPED_TRACE(launching);
    ExitRig rig;
    if (launching) {
      rig.backend->hold = &rig.launch_hold;
    } else {
      rig.session->pause_takes = seconds(30);
    }
    rig.build();
    const auto watch = rig.user_install();
    if (launching) rig.drive_until([&] { return rig.journal->has("installer started"); });
    ASSERT_EQ(rig.journal->has("installer started"), launching);
    vq_test::LogCapture logs;
    // Spawned here and not through loop_end(), which would drive to the end and leave no point at
    // which to look at the gate and the pending kind.
    rt::JoinHandle<std::uint8_t> handle =
        rt::spawn(rig.io.get_executor(), ui::install_at_loop_end(rig.adapter, ui::kSwapBudget), {"test", "loop end"});
    vq_test::drain(rig.io);
    EXPECT_TRUE(logs.contains(kSessionEnd));
    EXPECT_EQ(watch->token().is_cancelled(), !launching);
    EXPECT_EQ(rig.state().pending_kind, 3);
    if (launching) rig.launch_hold.open();
    rig.drive_until([&] { return handle.finished(); });
    auto ended = handle.take();
    ASSERT_TRUE(ended && *ended);
    // The loop waits at most the budget for an install that never reaches the swap.
    EXPECT_EQ(**ended, launching ? ui::kWaitDecided : ui::kWaitCut);
    EXPECT_LE(rig.since_start(), seconds(15));
    rig.drive_until([&] { return !rig.state().current; });
    EXPECT_EQ(rig.native->kinds().size(), 1u);
    EXPECT_EQ(ui::native_state(*rig.adapter), 1);
  }
}

TEST(InstallAtLoopEnd, AnExitDuringTheHandBackGoesOnAtOnce) {
  ExitRig rig;
  rig.build();
  const auto watch = rig.flow->user_attempt(Version{3, 0, 3});
  watch->decide_once(1);
  {
    // The inner braces release the lock before loop_end() drives code that works on the same
    // state.
    const ui::LockedFlowState state = rig.flow->lock_state();
    state->current = watch;
    state->hand_back_pending = true;
  }
  vq_test::LogCapture logs;
  EXPECT_EQ(rig.loop_end(), ui::kWaitDecided);
  EXPECT_TRUE(logs.contains(
      "INFO desktop_core::app::update_install: updater: an exit came during the hand-back; it goes on at once"));
  EXPECT_THAT(rig.native->kinds(), ElementsAre(3));
  EXPECT_EQ(ui::native_state(*rig.adapter), 1);
  EXPECT_TRUE(rig.ports.exit_flags->exit_after_install());
}

}  // namespace
