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

namespace velquarin_desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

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
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);  // the display number and a line break, once it serves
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

TEST(GtkProgram, OpensTheDashboardAnswersItsPageAndEndsThroughTheNativeExit) {
  VirtualDisplay x;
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
                 // Under the sanitizers: the desktop libraries keep some allocations until the process ends.
                 {"LSAN_OPTIONS", "suppressions=" VQ_LSAN_SUPPRESSIONS}};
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
