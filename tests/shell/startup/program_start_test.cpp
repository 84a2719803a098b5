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

namespace velquarin_desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

// An X server of its own on a display number it picks itself (-displayfd), so tests never collide.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n' ? 1 : 0)));
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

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
    fs::create_directories(tmp_ / "run");
    fs::permissions(tmp_ / "run", fs::perms::owner_all);
  }

  fs::path data_dir() const {
    return tmp_ / "roaming" / std::string(flavour_app_id(build_settings::kDevBuild));
  }

  // Starts the program, waits until `ready` shows on its standard error, then ends it the way a crash would
  // (SIGKILL): no clean-exit mark, so the next start counts this one as unstable. Answers its standard error.
  std::string run_until(std::string_view ready) {
    vq_test::ChildOptions options = program_options();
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

  vq_test::ChildOptions program_options() const {
    vq_test::ChildOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"},
                   {"HOME", tmp_.path().string()},
                   {"DISPLAY", display_.display()},
                   {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"APPDATA", (tmp_ / "roaming").string()},
                   {"LOCALAPPDATA", (tmp_ / "local").string()},
                   {"LSAN_OPTIONS", "suppressions=" VQ_LSAN_SUPPRESSIONS}};
    return options;
  }

  // The daily log files' contents, joined.
  std::string daily_logs() const {
    std::string text;
    const fs::path logs = tmp_ / "local" / std::string(flavour_app_id(build_settings::kDevBuild)) / "logs";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("velquarin.") && name.ends_with(".log")) text += read_file(entry.path());
    }
    return text;
  }

  VirtualDisplay display_;
  vq_test::TempDir tmp_;
  int runs_ = 0;
};

TEST_F(ProgramStart, WhatGLibAndGtkLogIsInTheDailyLog) {
  // Two records the desktop libraries write by themselves in this environment: GIO warns of a VFS module that
  // is not there, GTK tells of a module it could not load.
  vq_test::ChildOptions options = program_options();
  options.env["GIO_USE_VFS"] = "vq-no-such-vfs";
  options.env["GTK_MODULES"] = "vq-no-such-module";
  const fs::path out = tmp_ / "run-glib";
  fs::create_directories(out);
  vq_test::RunningChild program(VQ_DESKTOP_EXE, options, out);
  const std::string warning = "  WARN GLib-GIO: Can't find module 'vq-no-such-vfs' specified in GIO_USE_VFS\n";
  const std::string message = "  INFO Gtk: Failed to load module \"vq-no-such-module\"\n";
  EXPECT_TRUE(program.wait_for_err(
      [&](const std::string& err) { return contains(err, VQ_WORKER_READY_LINE) && contains(err, warning); },
      std::chrono::seconds(60)))
      << program.err();
  ::kill(program.pid(), SIGTERM);
  const auto ended = program.wait(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << program.err();
  EXPECT_EQ(ended->exit_code, 0) << program.err();
  const std::string daily = daily_logs();
  EXPECT_THAT(daily, HasSubstr(warning));
  EXPECT_THAT(daily, HasSubstr(message));
}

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
