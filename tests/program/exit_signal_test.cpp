// A termination or an interrupt in the default build, which has no updater: the exit waits on no install, at rest
// as during the start, and the program ends with 0 well inside the install's 15 s.

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;
using testing::Not;

struct ExitMoment {
  const char* name;
  int signal;
  std::string_view after;  // the line the signal waits for
  bool at_rest;
};

class ExitWithoutAnInstall : public testing::TestWithParam<ExitMoment> {};

TEST_P(ExitWithoutAnInstall, EndsWithZeroWellInsideTheSwapDeadline) {
  const ExitMoment& moment = GetParam();
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(moment.after)) << app.err();
  if (moment.at_rest) {
    ASSERT_TRUE(app.wait_for(kPainted)) << app.err();
  }
  EXPECT_TRUE(ends_cleanly(c, app, moment.signal, std::chrono::seconds(10), Mark::if_recorded));
  // No install is waited for, at the loop's end or before it.
  EXPECT_THAT(app.err(), Not(HasSubstr("the update install ended before the loop's exit")));
  EXPECT_THAT(app.err(), Not(HasSubstr("INFO desktop_core::app::update_install:")));
  EXPECT_THAT(app.err(), Not(HasSubstr("WARN desktop_core::app::update_install:")));
}

INSTANTIATE_TEST_SUITE_P(Program, ExitWithoutAnInstall,
                         testing::Values(ExitMoment{"TermAtRest", SIGTERM, kHello, true},
                                         ExitMoment{"IntAtRest", SIGINT, kHello, true},
                                         ExitMoment{"TermDuringTheStart", SIGTERM, kLaunchRecorded, false},
                                         ExitMoment{"IntDuringTheStart", SIGINT, kLaunchRecorded, false}),
                         [](const testing::TestParamInfo<ExitMoment>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace program_suite
