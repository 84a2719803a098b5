// How the program starts and ends as a user or the system asks: a termination or an interrupt during the start and
// at rest, a second termination during the exit, a second launch, ten launches at once, a desktop session without a session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;

struct SignalMoment {
  std::string name;
  int signal;
  std::vector<std::string> after;  // the lines the signal waits for
  // Whether the launch has been recorded when the signal comes; before that the start is dropped unrecorded, and
  // there is no launch to mark.
  bool recorded;

  friend void PrintTo(const SignalMoment& moment, std::ostream* out) { *out << moment.name; }
};

class Signals : public testing::TestWithParam<SignalMoment> {};

TEST_P(Signals, EndTheProgramWithZeroAndNothingLeft) {
  const SignalMoment& moment = GetParam();
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  for (const std::string& line : moment.after) ASSERT_TRUE(app.wait_for(line)) << line << "\n" << app.err();
  EXPECT_TRUE(ends_cleanly(c, app, moment.signal, vq_test::kProgramEventBound,
                           moment.recorded ? Mark::required : Mark::if_recorded));
}

// The start sequence has begun (its first line): before the install, the record and the worker.
const std::string kStartBegun = "INFO velquarin_desktop_lib::startup: runtime versions";
const std::vector<std::string> kAtRest = {std::string(kHello), std::string(kPainted)};

INSTANTIATE_TEST_SUITE_P(
    Program, Signals,
    testing::Values(SignalMoment{"TermAsTheStartBegins", SIGTERM, {kStartBegun}, false},
                    SignalMoment{"IntAsTheStartBegins", SIGINT, {kStartBegun}, false},
                    SignalMoment{"TermOnceTheLaunchIsRecorded", SIGTERM, {std::string(kLaunchRecorded)}, true},
                    SignalMoment{"IntOnceTheLaunchIsRecorded", SIGINT, {std::string(kLaunchRecorded)}, true},
                    SignalMoment{"TermAtRest", SIGTERM, kAtRest, true},
                    SignalMoment{"IntAtRest", SIGINT, kAtRest, true}),
    [](const testing::TestParamInfo<SignalMoment>& info) { return info.param.name; });

// Every exit request goes through the install flow's exit adapter: once the exit was handed over, a second
// termination is absorbed, so there is one exit and one shutdown.
TEST(SignalsDuringTheExit, ASecondTerminationIsAbsorbed) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  for (const std::string& line : kAtRest) ASSERT_TRUE(app.wait_for(line)) << line << "\n" << app.err();
  ASSERT_TRUE(app.signal(SIGTERM));
  constexpr std::string_view kExitBegun = "INFO desktop_core::app::lifecycle: watchdog armed";
  ASSERT_TRUE(app.wait_for(kExitBegun)) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app, SIGTERM));
  EXPECT_EQ(app.count(kExitBegun), 1u) << app.err();
  EXPECT_EQ(app.count("exit hands over to the native finalisation"), 1u) << app.err();
  EXPECT_EQ(app.count(kFinalLine), 1u) << app.err();
}

TEST(Launches, ASecondLaunchIsHandedToTheRunningOneWhichShowsItsWindow) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kPainted)) << app.err();
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(vq_test::eventually([&] {
    const auto shown = c.windows();
    return std::find(shown.begin(), shown.end(), kDashboardTitle) != shown.end();
  })) << testing::PrintToString(c.windows());
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(Launches, TenAtOnceLeaveOneInstanceAndAllEndWithZero) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  std::vector<vq_test::ProgramRun*> runs;
  for (int i = 0; i < 10; ++i) runs.push_back(&c.launch());
  // Nine hand over and end; the tenth is the instance.
  const auto ended = [&] { return std::count_if(runs.begin(), runs.end(), [](auto* r) { return !r->running(); }); };
  EXPECT_TRUE(vq_test::eventually([&] { return ended() >= 9; }));
  std::vector<vq_test::ProgramRun*> staying;
  for (vq_test::ProgramRun* run : runs) {
    if (run->running()) {
      staying.push_back(run);
      continue;
    }
    const auto end = run->wait();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exit_code, 0) << end->err;
    EXPECT_THAT(end->err, HasSubstr(std::string(kLockHeld)));
  }
  ASSERT_EQ(staying.size(), 1u);
  vq_test::ProgramRun& app = *staying.front();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  // One first install, one generation.
  std::size_t generations = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(c.data_dir() / "gen")) ++generations;
  EXPECT_EQ(generations, 1u);
  EXPECT_EQ(app.count("first install committed"), 1u);
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(Launches, WithoutASessionBusNothingIsLeftBehind) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::LaunchOptions options;
  options.session_bus = false;
  // As on a desktop: accessibility on, whose services a bus of the program's own would start.
  options.unset = {"NO_AT_BRIDGE", "WEBKIT_A11Y_BUS_ADDRESS"};
  vq_test::ProgramRun& app = c.launch(options);
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kPainted)) << app.err();
  // ends_cleanly also looks for any process that carries the case's profile: a bus or an accessibility service
  // started on the program's behalf would.
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
