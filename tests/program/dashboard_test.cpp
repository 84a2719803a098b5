// The dashboard's page reaches the core through its commands: it subscribes, hears `state` once the core serves,
// and reads the state document the core builds, again when the worker's status changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

// The page's report of a state read, as the shell logs it (the answer is a JSON string of the state text).
constexpr std::string_view kStateRead =
    "the page received a command answer window=dashboard answer=dashboard_get_state \"{\\\"appVersion\\\":";

TEST(DashboardPage, ReadsTheCoresStateOnceItServesAndAgainWhenTheWorkerRuns) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& program = c.launch();
  ASSERT_TRUE(program.wait_for(kStateRead)) << program.err();
  EXPECT_THAT(program.err(), testing::HasSubstr("\\\"port\\\":18900"));
  ASSERT_TRUE(program.wait_for("\\\"status\\\":\\\"running\\\"")) << program.err();
  EXPECT_THAT(program.err(), testing::Not(testing::HasSubstr("answer=dashboard_get_state \\\"null\\\"\n")));
  EXPECT_TRUE(ends_cleanly(c, program));
}

}  // namespace
}  // namespace program_suite
