/*
 * Drives the end of the program, from the request for an exit or restart to the last steps after
 * the event loop. A request goes through NativeSide, which holds the app handle, remembers the
 * last kind asked for and asks nothing more once the loop is ending. on_loop_exit then runs the
 * install and the exit if the core has not finalised its own, and finishes the FinishRecord that
 * owns the app lock and the runtime. The later tests put the bounded waits on a real runtime, with
 * the lifecycle's time on a virtual clock.
 */
#include "shell/restart.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/lifecycle/watchdog.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/notify.hpp"
#include "core/rt/runtime.hpp"
#include "tests/support/install_flow_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "shell/launch_mode.hpp"
#include "shell/platform/headless/headless_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::restart {
namespace {

using platform::headless::HeadlessShell;
namespace lock = desktop_core::app::instance_lock;

// Ends nothing, so a test can go on asking after a request. Keeping the codes in a list shows both
// how many exits were asked for and with which code.
class RecordingApp : public NativeApp {
 public:
  void restart() override { ++restarts; }
  void exit(int code) override { exits.push_back(code); }
  int restarts = 0;
  std::vector<int> exits;
};

// Passes requests on to a real headless shell, so that a request ends its loop. The shell is
// borrowed and has to outlive this object.
class ShellApp : public NativeApp {
 public:
  explicit ShellApp(platform::Shell& shell) : shell_(shell) {}
  void restart() override { shell_.restart(); }
  void exit(int code) override { shell_.exit(code); }

 private:
  platform::Shell& shell_;
};

TEST(NativeSide, AsksTheAppOnlyBetweenTheSetupAndTheLoopsEnd) {
  vq_test::LogCapture logs;
  NativeSide side;
  request_native(side, NativeKind::restart);
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::restart: no app handle yet; the watchdog ends the process"));
  // A request made without a handle is not stored, so nothing is left to replay when the app is
  // set.
  EXPECT_EQ(side.requested(), std::nullopt);

  auto app = std::make_shared<RecordingApp>();
  set_native_side(side, app);
  set_native_side(side, std::make_shared<RecordingApp>());
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::restart: the native side was set twice; the first one stays"));

  auto requester = native_requester(std::make_shared<NativeSide>());  // a side of its own: no handle
  requester(NativeKind::exit);
  request_native(side, NativeKind::exit);
  request_native(side, NativeKind::restart);  // the last request wins
  // One exit only: the one sent to the separate side did not arrive here. Likewise the single
  // restart below is the later one, not the early one made before the app was set.
  EXPECT_EQ(app->exits, std::vector<int>{0});
  EXPECT_EQ(app->restarts, 1);
  EXPECT_EQ(side.requested(), NativeKind::restart);
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::restart: the native exit is requested"));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::restart: the native restart is requested"));

  side.mark_loop_ending();
  request_native(side, NativeKind::exit);
  EXPECT_EQ(app->exits, std::vector<int>{0});
  EXPECT_TRUE(
      logs.contains("INFO velquarin_desktop_lib::restart: the event loop is already ending; nothing native is asked"));
}

struct Flow {
  NativeKind kind;
  // Whether a second acquire succeeds while the loop's exit event is still being handled.
  bool lock_free_at_end;
  bool relaunched;
  int exit_code = 0;  // asked for with the exit; a failed start asks for 1
};

const char* kind_name(NativeKind kind) { return kind == NativeKind::exit ? "exit" : "restart"; }
// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter, so it has
// to stay in the namespace of Flow.
void PrintTo(const Flow& flow, std::ostream* os) { *os << kind_name(flow.kind) << " code " << flow.exit_code; }

class NativeFinish : public testing::TestWithParam<Flow> {};

TEST_P(NativeFinish, ReleasesTheLockBeforeARelaunchOnly) {
  const Flow flow = GetParam();
  vq_test::LogCapture logs;
  vq_test::TempDir tmp;
  auto attempt = lock::acquire(tmp.path());
  ASSERT_TRUE(std::holds_alternative<lock::Acquired>(attempt));
  FinishRecord record;
  // The lock moves out of the attempt into the record, so that the finish, and not the end of this
  // scope, decides when it is given up.
  record.lock.emplace(std::move(std::get<lock::Acquired>(attempt).lock));
  auto runtime = desktop_core::rt::Runtime::build({.worker_threads = 1});
  ASSERT_TRUE(runtime);
  record.runtime = std::move(*runtime);

  // Of these four arguments restart_arguments keeps only --verbose: the switch takes its value
  // with it, and the import switch goes as well. That single word is what the relaunch has to
  // show.
  const ArgList args = {"--handoff", "0f8fad5b-d9cb-469f-a165-70867728950e", "--verbose", "--import-electron"};
  platform::AppConfig config;
  config.relaunch_args = restart_arguments(args);
  HeadlessShell shell(std::move(config));
  auto side = std::make_shared<NativeSide>();
  set_native_side(*side, std::make_shared<ShellApp>(shell));

  std::optional<bool> lock_free_after_finish;
  bool ran_exit_first = false;
  std::thread core;
  // The core's exit asks from another thread once the loop runs.
  shell.post([&] {
    core = std::thread([&] {
      // native_requester takes a kind and no code, so it serves the flows that end with 0. The
      // exit of a failed start needs its code carried along and goes through start_requester.
      if (flow.exit_code == 0) {
        native_requester(side)(flow.kind);
      } else {
        namespace lc = desktop_core::app::lifecycle;
        start_requester(side)(lc::ExitKind::Exit, flow.exit_code);
      }
    });
  });
  int code = shell.run([&](platform::RunEvent& ev) {
    if (ev.kind != platform::RunEvent::Kind::exit) return;
    // The hooks are, in order, whether the core's exit is finalised, how to run that exit, and the
    // install to wait for, which may be left empty.
    on_loop_exit(*side, record, LoopEndHooks{[] { return true; }, [&] { ran_exit_first = true; }, {}});
    // Tried inside the handler, right after the finish, since a relaunched program will need the
    // lock. After a plain exit the record still holds it and this attempt fails. The result is a
    // temporary that goes at the end of the statement.
    lock_free_after_finish = std::holds_alternative<lock::Acquired>(lock::acquire(tmp.path()));
  });
  // The loop ends on the request this thread makes, so the thread has been started by now. It must
  // be joined before the scope ends, because destroying a joinable std::thread terminates the
  // process.
  core.join();

  EXPECT_FALSE(ran_exit_first);  // the core's exit was finalised already
  EXPECT_EQ(lock_free_after_finish, flow.lock_free_at_end);
  EXPECT_EQ(record.runtime, nullptr);  // shut down and dropped
  // A restart is recognised by the shell's own code, while an exit returns the code that was asked
  // for, 0 or 1.
  EXPECT_EQ(code, flow.kind == NativeKind::restart ? platform::kRestartExitCode : flow.exit_code);
  if (flow.exit_code != 0) {
    EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::restart: the native exit is requested code=1"));
  }
  if (flow.relaunched) {
    EXPECT_EQ(shell.relaunched(), ArgList{"--verbose"});
  } else {
    EXPECT_EQ(shell.relaunched(), std::nullopt);
  }
  // The finish runs once.
  finish_native(record, true);
  EXPECT_EQ(logs.count("INFO velquarin_desktop_lib::restart: final line: the process hands over to the native exit"),
            1u);
}

INSTANTIATE_TEST_SUITE_P(ExitAndRestart, NativeFinish,
                         testing::Values(Flow{NativeKind::exit, false, false}, Flow{NativeKind::restart, true, true},
                                         Flow{NativeKind::exit, false, false, 1}),
                         [](const testing::TestParamInfo<Flow>& info) {
                           // Two of the flows are exits and GoogleTest needs distinct names, so a
                           // code other than 0 is appended: exit, restart, exit_code_1.
                           return std::string(kind_name(info.param.kind)) +
                                  (info.param.exit_code != 0 ? "_code_" + std::to_string(info.param.exit_code) : "");
                         });

TEST(LoopExit, RunsTheExitFirstWhenTheCoreHasNotFinishedIt) {
  vq_test::LogCapture logs;
  NativeSide side;
  FinishRecord record;
  // A hook stores the counter after raising it, so 0 means it never ran and 1 that it ran first.
  int order = 0, exit_first_at = 0;
  on_loop_exit(side, record, LoopEndHooks{[] { return false; }, [&] { exit_first_at = ++order; }, {}});
  EXPECT_EQ(exit_first_at, 1);
  // The record held neither a lock nor a runtime, and the finish still completes.
  EXPECT_TRUE(record.done);
  // Native requests after the loop's end ask nothing.
  auto app = std::make_shared<RecordingApp>();
  set_native_side(side, app);
  request_native(side, NativeKind::exit);
  EXPECT_TRUE(app->exits.empty());
}

TEST(LoopExit, TheInstallRunsBeforeTheExitAndItsEndIsLoggedUnlessItHadNothingToWaitFor) {
  constexpr const char* kJoinedLine =
      "INFO velquarin_desktop_lib::restart: the update install ended before the loop's exit";
  struct Case {
    std::optional<std::uint8_t> joined;
    bool logged;
  };
  // The value 2 is what install_before_loop_end answers with no install under way, and nullopt
  // what it answers when the bound runs out; the last test below shows both. Neither is logged,
  // while 1 and 4 are.
  for (const Case& c : {Case{1, true}, Case{4, true}, Case{2, false}, Case{std::nullopt, false}}) {
    // The cast makes the trace show a number, as a std::uint8_t would print as a character. -1
    // stands for no value.
    SCOPED_TRACE(c.joined ? int(*c.joined) : -1);
    vq_test::LogCapture logs;
    NativeSide side;
    FinishRecord record;
    int order = 0, install_at = 0, exit_first_at = 0;
    on_loop_exit(side, record,
                 LoopEndHooks{[] { return false; }, [&] { exit_first_at = ++order; },
                              [&] {
                                install_at = ++order;
                                return c.joined;
                              }});
    EXPECT_EQ(install_at, 1);
    EXPECT_EQ(exit_first_at, 2);
    const std::optional<vq_test::CapturedEvent> line = logs.find("the update install ended before the loop's exit");
    EXPECT_EQ(line.has_value(), c.logged);
    if (c.logged) {
      EXPECT_EQ(line->line(), std::string(kJoinedLine) + " joined=" + std::to_string(*c.joined));
    }
  }
  // A finalised exit runs neither.
  NativeSide side;
  FinishRecord record;
  bool ran = false;
  // Both hooks set the same flag, so either of them running would fail the check.
  on_loop_exit(side, record, LoopEndHooks{[] { return true; }, [&] { ran = true; }, [&] {
                                            ran = true;
                                            return std::optional<std::uint8_t>(1);
                                          }});
  EXPECT_FALSE(ran);
}

// The loop ended before the core's exit: the exit runs on the runtime, and the main thread waits for it at most
// the bound. The lifecycle's own time is virtual and never moves here, so an exit held by a part that never ends
// can only end the wait by the bound.
class ExitBeforeLoopEnd : public testing::Test {
 protected:
  // The runtime is built by a member initializer, where no assertion can stop the test. A fatal
  // failure here keeps the test body from running without it.
  void SetUp() override { ASSERT_TRUE(runtime); }
  void TearDown() override {
    // A held exit may still be waiting on this, so it is woken before the runtime shuts down.
    release.notify_one();
    (*runtime)->shutdown();
  }
  std::shared_ptr<desktop_core::app::lifecycle::Lifecycle> make_lifecycle() {
    namespace lc = desktop_core::app::lifecycle;
    // The watchdog gets never_exit as its way to end the process, so that it cannot take the test
    // program down with it. It shares the fixture's virtual clock with the lifecycle.
    return lc::Lifecycle::create({(*runtime)->executor(), clock, [this]() -> lc::WatchdogStarter::result_type {
                                    return lc::Watchdog::create({clock, false, &never_exit});
                                  }});
  }
  static void never_exit(int) {}

  vq_test::LogCapture logs;
  std::shared_ptr<desktop_core::rt::VirtualClock> clock = std::make_shared<desktop_core::rt::VirtualClock>();
  std::expected<std::unique_ptr<desktop_core::rt::Runtime>, std::error_code> runtime =
      desktop_core::rt::Runtime::build();
  // Fixture members are destroyed only after TearDown has shut the runtime down, which is why a
  // runner can keep a plain pointer to this one.
  desktop_core::rt::Notify release;
  // Outlives the runtime's shutdown, so that a task the runtime still holds finds its flow.
  std::unique_ptr<vq_test::FlowRig> rig;
};

// A started app whose shutdown waits until released (or answers at once).
class HeldRunner final : public desktop_core::app::lifecycle::ExitRunner {
 public:
  HeldRunner(desktop_core::rt::Notify* release) : release_(release) {}
  boost::asio::awaitable<std::uint8_t> start(std::shared_ptr<desktop_core::app::lifecycle::ClosingFlags>,
                                             std::optional<desktop_core::app::lifecycle::CleanExitMark>,
                                             desktop_core::rt::Duration) override {
    // With a null pointer the coroutine goes straight to its answer. Otherwise it is suspended
    // here until the fixture notifies, which happens in TearDown.
    if (release_) co_await release_->notified();
    co_return 0;
  }

 private:
  desktop_core::rt::Notify* release_;
};

TEST_F(ExitBeforeLoopEnd, AnExitThatDoesNotFinishEndsTheWaitAtTheBound) {
  auto lifecycle = make_lifecycle();
  ASSERT_TRUE(lifecycle->hand_over_start(std::make_unique<HeldRunner>(&release)));
  // One real millisecond is enough: the runner is not released before TearDown, so the wait cannot
  // end in any other way, however slow the machine.
  exit_before_loop_end(lifecycle, false, std::chrono::milliseconds(1));
  EXPECT_TRUE(logs.contains("WARN velquarin_desktop_lib::restart: the exit did not finish before the loop's end; "
                            "ending without it"));
}

TEST_F(ExitBeforeLoopEnd, AnExitThatFinishesEndsTheWaitWithoutAWarning) {
  auto lifecycle = make_lifecycle();
  ASSERT_TRUE(lifecycle->hand_over_start(std::make_unique<HeldRunner>(nullptr)));
  // The minute is a ceiling and not a delay, as this runner answers at once and the wait ends with
  // it.
  exit_before_loop_end(lifecycle, false, std::chrono::seconds(60));
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::restart: the event loop ends before the exit did; running "
                            "the exit first"));
  EXPECT_FALSE(logs.contains("WARN velquarin_desktop_lib::restart: the exit did not finish before the loop's end; "
                             "ending without it"));
  EXPECT_EQ(lifecycle->exit_state(), 2u);  // the exit ran and the lifecycle moved on to finalising
}

TEST_F(ExitBeforeLoopEnd, AnExitHandedOverAlreadyIsWaitedForWithItsOwnCause) {
  namespace lc = desktop_core::app::lifecycle;
  auto lifecycle = make_lifecycle();
  ASSERT_TRUE(lifecycle->hand_over_start(std::make_unique<HeldRunner>(nullptr)));
  // Nothing began the exit yet: the wait does not begin it with the loop's end as its cause.
  exit_before_loop_end(lifecycle, true, std::chrono::milliseconds(1));
  // Passing true made the call wait without beginning anything, so the state is still 0. With
  // false, as in the test before, the same call begins the exit itself and the state reaches 2.
  EXPECT_EQ(lifecycle->exit_state(), 0u);
  lifecycle->exit_and_hand_over(lc::ExitCause::start_exit, nullptr);
  exit_before_loop_end(lifecycle, true, std::chrono::seconds(60));
  EXPECT_EQ(lifecycle->exit_state(), 2u);
  // The cause is still the one given to exit_and_hand_over; the second wait did not replace it.
  EXPECT_EQ(lifecycle->cause(), lc::ExitCause::start_exit);
}

// The install at the loop's end runs on the runtime; the main thread waits for it at most the bound.
TEST_F(ExitBeforeLoopEnd, TheInstallAtTheLoopsEndIsWaitedForAtMostTheBound) {
  namespace ui = desktop_core::app::update_install;
  auto native = std::make_shared<vq_test::FakeNativeExit>(std::make_shared<vq_test::FlowJournal>());
  // No install was started through this adapter, so the answer 2 comes before the bound runs out.
  EXPECT_EQ(install_before_loop_end(ui::new_exit_adapter(native), (*runtime)->executor(), std::chrono::seconds(60)),
            std::optional<std::uint8_t>(2));
  // An install under way whose time (virtual) never moves: the wait ends at the bound.
  rig = std::make_unique<vq_test::FlowRig>();
  rig->build();
  // Setting a current watch by hand makes an install look under way without starting one. Nothing
  // here completes the watch, so the bound alone ends the wait and the answer is nullopt.
  rig->flow->lock_state()->current = desktop_core::app::lifecycle::ExitWatch::create(0, std::nullopt);
  EXPECT_EQ(install_before_loop_end(rig->adapter, (*runtime)->executor(), std::chrono::milliseconds(1)), std::nullopt);
}

}  // namespace
}  // namespace velquarin_desktop_lib::restart
