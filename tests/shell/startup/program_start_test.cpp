// The real program on a virtual display: a first start on an empty data root installs the first generation and
// records the launch; three unstable starts in a row bring the fourth into safe mode.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/store/generation.hpp"
#include "shell/app_context.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace velquarin_desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

class ProgramStart : public testing::Test {
 protected:
  void SetUp() override {
    if (display_.display().empty()) GTEST_SKIP() << "no Xvfb on this machine";
  }

  fs::path data_dir() const {
    return tmp_ / "roaming" / std::string(flavour_app_id(build_settings::kDevBuild));
  }

  // Starts the program, waits until `ready` shows on its standard error, then ends it the way a crash would
  // (SIGKILL): no clean-exit mark, so the next start counts this one as unstable. Answers its standard error.
  std::string run_until(std::string_view ready) {
    vq_test::ChildOptions options;
    options.env = vq_test::program_env(tmp_.path(), display_.display(), VQ_LSAN_SUPPRESSIONS);
    const fs::path out = tmp_ / ("run-" + std::to_string(++runs_));
    fs::create_directories(out);
    vq_test::RunningChild program(VQ_DESKTOP_EXE, options, out);
    const bool seen = program.wait_for_err([&](const std::string& err) { return contains(err, ready); },
                                           std::chrono::seconds(60));
    // Let the start settle a moment further, then end it without its exit.
    if (seen) program.wait_for_err([](const std::string&) { return false; }, std::chrono::milliseconds(500));
    ::kill(program.pid(), SIGKILL);
    (void)program.wait(std::chrono::seconds(10));
    std::string err = program.err();
    EXPECT_TRUE(seen) << err;
    return err;
  }

  vq_test::VirtualDisplay display_;
  vq_test::TempDir tmp_;
  int runs_ = 0;
};

TEST_F(ProgramStart, FirstStartInstallsAndTheFourthUnstableStartIsSafeMode) {
  const std::string first = run_until(VQ_WORKER_READY_LINE);
  EXPECT_THAT(first, HasSubstr("INFO velquarin_desktop_lib::startup: first install committed"));
  EXPECT_THAT(first, HasSubstr("INFO velquarin_desktop_lib::startup: runtime versions app=3.0.2"));

  const std::string id = read_file(data_dir() / "current");
  ASSERT_EQ(id.size(), 37u) << id;
  EXPECT_EQ(id.back(), '\n');
  const std::string generation = id.substr(0, 36);
  EXPECT_TRUE(desktop_core::store::generation::is_generation_id(generation));
  const std::string config = read_file(data_dir() / "gen" / generation / "config.json");
  EXPECT_THAT(config, HasSubstr("\"schemaVersion\": 1"));
  const std::string state = read_file(data_dir() / "launch-state.json");
  EXPECT_THAT(state, HasSubstr("\"currentCopy\": \"" + generation + "\""));
  EXPECT_THAT(state, HasSubstr("\"version\": \"3.0.2\""));
  EXPECT_THAT(state, HasSubstr("\"unstableStreak\": 0"));
  EXPECT_NE(state.back(), '\n');

  for (int unstable = 1; unstable <= 2; ++unstable) {
    const std::string err = run_until(VQ_WORKER_READY_LINE);
    EXPECT_THAT(err, HasSubstr("reason=previous-unstable streak=" + std::to_string(unstable)));
    EXPECT_THAT(err, Not(HasSubstr("first install committed")));
  }

  const std::string fourth = run_until("INFO velquarin_desktop_lib::safe_mode: safe mode");
  EXPECT_THAT(fourth, HasSubstr("reason=previous-unstable streak=3 safe_mode=true"));
  EXPECT_THAT(fourth, Not(HasSubstr(VQ_WORKER_READY_LINE)));
  EXPECT_THAT(fourth, Not(HasSubstr("window=dashboard")));
}

}  // namespace
}  // namespace velquarin_desktop_lib
