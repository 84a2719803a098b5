// The real program in a real browser engine on a virtual display: the dashboard opens, its page calls a command and
// gets the answer, and a termination signal ends the program through its native exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

TEST(GtkProgram, OpensTheDashboardAnswersItsPageAndEndsThroughTheNativeExit) {
  vq_test::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb on this machine";
  vq_test::TempDir tmp;
  vq_test::ChildOptions options;
  options.env = vq_test::program_env(tmp.path(), x.display(), VQ_LSAN_SUPPRESSIONS);
  vq_test::RunningChild program(VQ_DESKTOP_EXE, options, tmp.path());

  const std::string answered =
      "the page received a command answer window=dashboard answer=dashboard_get_state {\"ok\":false}";
  ASSERT_TRUE(program.wait_for_err([&](const std::string& err) { return err.find(answered) != std::string::npos; },
                                   std::chrono::seconds(60)))
      << program.err();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  auto end = program.wait(std::chrono::seconds(30));
  ASSERT_TRUE(end) << program.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("INFO velquarin_desktop_lib::restart: the native exit is requested"));
  // The last line of the program's own log is the hand-over.
  std::string err = end->err;
  auto last = err.rfind("velquarin_desktop_lib::restart: final line: the process hands over to the native exit");
  ASSERT_NE(last, std::string::npos) << err;
  EXPECT_EQ(err.find("velquarin_desktop_lib", last + 10), std::string::npos) << err;
}

}  // namespace
}  // namespace velquarin_desktop_lib
