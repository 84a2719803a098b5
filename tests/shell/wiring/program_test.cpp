// The real program with the stand-in worker beside it, on a virtual display: the start assembles the core, whose
// supervisor greets the worker, and a termination signal runs the core's exit, which stops the worker and hands
// over to the native exit.

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/program/program_case.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;

TEST(WiredProgram, StartsTheWorkerAndEndsThroughTheLifecycle) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& program = c.launch();
  ASSERT_TRUE(program.wait_for("worker hello received")) << program.err();

  ASSERT_TRUE(program.signal(SIGTERM));
  auto end = program.wait();
  ASSERT_TRUE(end) << program.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("INFO velquarin_desktop_lib::startup: first install committed"));
  EXPECT_THAT(end->err, HasSubstr("INFO desktop_core::app::tracker: launch marked mark=clean-exit"));
  EXPECT_THAT(end->err, HasSubstr("exit hands over to the native finalisation plan=Exit"));
  EXPECT_THAT(end->err, Not(HasSubstr("did not finish")));
  EXPECT_THAT(end->err, HasSubstr("velquarin_desktop_lib::restart: final line: the process hands over to the native exit"));

  // The worker heard the host's stop: the generation ended without a crash, and the worker said why it ended.
  EXPECT_THAT(end->err, Not(HasSubstr("crash")));
  EXPECT_THAT(vq_test::read_file(c.worker_record()), HasSubstr("\nexit 0\n"));
}

}  // namespace
