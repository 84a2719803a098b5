// What the suite's verdicts rest on: a case fails on a death by a signal it did not send, the signal reaches the
// program itself, and the worker's port of one case is not another's.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

TEST(Fixture, ACaseFailsWhenTheProgramDiesByASignalItDidNotSend) {
  EXPECT_NONFATAL_FAILURE(
      {
        vq_test::ProgramCase c;
        ASSERT_EQ(c.setup_error(), "");
        vq_test::ProgramRun& app = c.launch();
        ASSERT_TRUE(app.wait_for(kHello)) << app.err();
        // Not through kill_now, which declares the death wanted: as a crash would end it.
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        const auto end = app.wait();
        ASSERT_TRUE(end);
        // The program's own end, not its wrapper's 128 + 9.
        EXPECT_EQ(end->signal, SIGKILL);
        EXPECT_EQ(end->exit_code, -1);
      },
      "the program died by signal 9");
}

TEST(Fixture, EachCaseHasThePortToItself) {
  vq_test::ProgramCase first;
  vq_test::ProgramCase second;
  ASSERT_EQ(first.setup_error(), "");
  ASSERT_EQ(second.setup_error(), "");
  EXPECT_TRUE(first.hold_port(18900)) << first.setup_error();
  EXPECT_TRUE(second.hold_port(18900)) << second.setup_error();
  EXPECT_FALSE(first.hold_port(18900));  // taken within the case
}

}  // namespace
}  // namespace program_suite
