// The real program with the stand-in worker beside it, on a virtual display: the start assembles the core, whose
// supervisor greets the worker, and a termination signal runs the core's exit, which stops the worker and hands
// over to the native exit.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

TEST(WiredProgram, StartsTheWorkerAndEndsThroughTheLifecycle) {
  ASSERT_TRUE(fs::exists(fs::path(VQ_DESKTOP_EXE).parent_path() / "velquarin-worker.exe"));
  vq_test::VirtualDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no Xvfb on this machine";
  vq_test::TempDir tmp;
  fs::create_directories(tmp / "run");
  fs::permissions(tmp / "run", fs::perms::owner_all);
  vq_test::ChildOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"},
                 {"HOME", tmp.path().string()},
                 {"DISPLAY", x.display()},
                 {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"APPDATA", (tmp / "roaming").string()},
                 {"LOCALAPPDATA", (tmp / "local").string()},
                 {"LSAN_OPTIONS", "suppressions=" VQ_LSAN_SUPPRESSIONS}};
  vq_test::RunningChild program(VQ_DESKTOP_EXE, options, tmp.path());

  ASSERT_TRUE(program.wait_for_err(
      [](const std::string& err) { return err.find("worker hello received") != std::string::npos; },
      std::chrono::seconds(60)))
      << program.err();

  ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
  auto end = program.wait(std::chrono::seconds(30));
  ASSERT_TRUE(end) << program.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("INFO velquarin_desktop_lib::startup: first install committed"));
  EXPECT_THAT(end->err, HasSubstr("INFO desktop_core::app::tracker: launch marked mark=clean-exit"));
  EXPECT_THAT(end->err, HasSubstr("exit hands over to the native finalisation plan=Exit"));
  EXPECT_THAT(end->err, Not(HasSubstr("did not finish")));
  EXPECT_THAT(end->err, HasSubstr("velquarin_desktop_lib::restart: final line: the process hands over to the native exit"));

  // The worker heard the host's stop: the generation ended without a crash.
  EXPECT_THAT(end->err, Not(HasSubstr("crash")));
}

}  // namespace
