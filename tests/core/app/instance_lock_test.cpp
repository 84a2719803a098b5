#include "core/app/instance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace desktop_core::app::instance_lock {
namespace {

namespace fs = std::filesystem;

bool acquired(const LockAttempt& a) { return std::holds_alternative<Acquired>(a); }
bool held(const LockAttempt& a) { return std::holds_alternative<Held>(a); }
bool unavailable(const LockAttempt& a) { return std::holds_alternative<Unavailable>(a); }

TEST(AppLock, IsExclusiveAndReusesTheFileAsItIs) {
  vq_test::TempDir tmp;
  const fs::path dir = tmp / "a" / "b" / "app.velquarin.desktop";
  auto first = acquire(dir);  // creates the missing chain
  ASSERT_TRUE(acquired(first));
  EXPECT_TRUE(held(acquire(dir)));
  std::get<Acquired>(first).lock.release();
  std::get<Acquired>(first).lock.release();  // the second release does nothing

  std::ofstream(dir / "app.lock") << "left by a crash";
  auto again = acquire(dir);
  EXPECT_TRUE(acquired(again));
  std::ifstream in(dir / "app.lock");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "left by a crash");  // never truncated
}

TEST(AppLock, AnotherProcessSeesItHeldUntilItEnds) {
  vq_test::TempDir tmp;
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    auto mine = acquire(tmp.path());
    char c = acquired(mine) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(held(acquire(tmp.path())));
  (void)!::write(go[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(acquired(acquire(tmp.path())));  // the kernel dropped it with the process
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// A program started while the lock is held (the worker, a relaunch) must not inherit it: otherwise it keeps the
// lock after this process ends and every later start is sent away.
TEST(AppLock, IsNotInheritedByAStartedProgram) {
  vq_test::TempDir tmp;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    // Takes the lock, starts a program and ends without unlocking, as a crashing instance would.
    auto mine = acquire(tmp.path());
    if (!acquired(mine)) ::_exit(1);
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(1);
    pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char c;
    (void)!::read(exec_done[0], &c, 1);  // end of file once the exec closed the other end
    (void)!::write(report[1], &program, sizeof program);
    ::_exit(0);
  }
  pid_t program = 0;
  ASSERT_EQ(::read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(acquired(acquire(tmp.path())));
  ::kill(program, SIGKILL);
  ::close(report[0]);
  ::close(report[1]);
}

TEST(AppLock, RefusesWhatIsNotAPlainFileInAPlainDirectory) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& dir)> make;
  };
  const std::vector<Case> cases = {
      {"app.lock is a directory", [](const fs::path&, const fs::path& d) { fs::create_directories(d / "app.lock"); }},
      {"app.lock links to a file",
       [](const fs::path& root, const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(root / "target").put('x');
         fs::create_symlink(root / "target", d / "app.lock");
       }},
      {"app.lock is a dangling link",
       [](const fs::path& root, const fs::path& d) {
         fs::create_directories(d);
         fs::create_symlink(root / "nowhere", d / "app.lock");
       }},
      {"the data directory is a link",
       [](const fs::path& root, const fs::path& d) {
         fs::create_directories(root / "real");
         fs::create_directory_symlink(root / "real", d);
       }},
      {"the data directory is a file", [](const fs::path&, const fs::path& d) { std::ofstream(d).put('x'); }},
  };
  for (const auto& c : cases) {
    vq_test::TempDir tmp;
    const fs::path dir = tmp / "data";
    c.make(tmp.path(), dir);
    EXPECT_TRUE(unavailable(acquire(dir))) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "nowhere")) << c.name;  // never created through a link
  }
}

TEST(AskRunningInstance, WritesTheEmptyRequestUnlessThisIsAHandoff) {
  vq_test::TempDir tmp;
  EXPECT_FALSE(ask_running_instance(tmp.path(), true));
  EXPECT_FALSE(fs::exists(tmp / "activate-request"));
  EXPECT_TRUE(ask_running_instance(tmp.path(), false));
  EXPECT_TRUE(ask_running_instance(tmp.path(), false));  // over an existing one
  EXPECT_EQ(fs::file_size(tmp / "activate-request"), 0u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) entries += e.path().filename() != "" ? 1 : 0;
  EXPECT_EQ(entries, 1u);  // no temp file left behind
  EXPECT_FALSE(ask_running_instance(tmp / "missing", false));  // the directory is not created
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace desktop_core::app::instance_lock
