// The real program in a real browser engine on a virtual display: the dashboard opens and paints its page, and a
// termination signal ends the program through its native exit. (The page reaches commands only through the page
// adapter, which the dashboard window's builder injects.)

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/program/program_case.hpp"

namespace velquarin_desktop_lib {
namespace {

using testing::HasSubstr;

TEST(GtkProgram, OpensTheDashboardPaintsItsPageAndEndsThroughTheNativeExit) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& program = c.launch();

  ASSERT_TRUE(program.wait_for("the page painted its first frame window=dashboard")) << program.err();
  EXPECT_TRUE(vq_test::eventually([&] {
    const auto shown = c.windows();
    return std::find(shown.begin(), shown.end(), "Velquarin") != shown.end();
  })) << testing::PrintToString(c.windows());

  ASSERT_TRUE(program.signal(SIGTERM));
  auto end = program.wait();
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
