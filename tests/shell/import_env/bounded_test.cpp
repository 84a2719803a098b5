// The bounded run and the uninstaller run with real /bin/sh children: the output cap, the exit code, the kill at
// the limit, a grandchild holding the pipe, the uninstaller's refusals, its arguments, the recorder's two calls,
// and a child left running reaped once it ends. Waits are bounded by the children's own ends, never by sleeps.

#include "shell/import_env/bounded.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "shell/import_env/cleanup_port.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/process_wait.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
namespace cleanup = desktop_core::app::electron_cleanup;
using namespace std::chrono_literals;

bounded::Command sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reaped by someone: no longer a child that waitid could report.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Waits for a child's pid to appear in `file` (the child writes it first thing).
pid_t pid_in(const fs::path& file) {
  pid_t pid = 0;
  EXPECT_TRUE(vq_test::eventually([&] {
    const std::string text = read_text(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = static_cast<pid_t>(std::stoi(text));
    return true;
  }));
  return pid;
}

TEST(RunBounded, TheFirst65536BytesAndTheExitCode) {
  const vq_test::DescriptorBaseline baseline;
  // 200000 bytes of numbered lines, more than the cap and a full pipe together: the reader keeps the first 65536
  // and closes its end, so that the further writes fail (the shell dies of SIGPIPE).
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string number = std::to_string(i);
    expected += std::string(49 - number.size(), '0') + number + "\n";
  }
  const auto capped = bounded::run_bounded(
      sh("i=0; while [ $i -lt 4000 ]; do printf '%049d\\n' $i; i=$((i+1)); done"), vq_test::kPatience);
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->output.size(), bounded::kOutputCap);
  EXPECT_EQ(capped->output, expected.substr(0, bounded::kOutputCap));
  EXPECT_EQ(capped->exit_code, 128u + SIGPIPE);

  struct Case {
    const char* script;
    bounded::RunOutput answer;
  };
  const Case cases[] = {
      {"exit 3", {"", 3}},
      {"printf 'Microsoft Windows [Version 10.0.22631.4602]'", {"Microsoft Windows [Version 10.0.22631.4602]", 0}},
      {"echo out; echo err >&2; exit 1", {"out\n", 1}},
      {"read line; echo \"[$line]\"", {"[]\n", 0}},  // standard input is the null device
      {"kill -TERM $$", {"", 128u + SIGTERM}},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded::run_bounded(sh(c.script), vq_test::kPatience), c.answer) << c.script;
  EXPECT_EQ(bounded::run_bounded({"/no/such/program", {}}, vq_test::kPatience), std::nullopt);
  // Every descriptor of a run is closed by its end.
  EXPECT_TRUE(vq_test::eventually([&] { return baseline.opened().empty(); }));
}

TEST(RunBounded, NoDescriptorOfThisProcessReachesTheChild) {
  const vq_test::TempDir dir;
  std::ofstream(dir / "marker") << "x";
  const int leaky = ::open((dir / "marker").c_str(), O_RDONLY);  // without close-on-exec, on purpose
  ASSERT_GE(leaky, 0);
  const auto listed = bounded::run_bounded(sh("ls -l /proc/$$/fd"), vq_test::kPatience);
  ::close(leaky);
  ASSERT_TRUE(listed.has_value());
  EXPECT_NE(listed->output.find("/dev/null"), std::string::npos) << listed->output;
  EXPECT_EQ(listed->output.find("marker"), std::string::npos) << listed->output;
}

TEST(RunBounded, PastTheLimitNoneAndTheChildKilledAndReaped) {
  const vq_test::TempDir dir;
  const auto pidfile = dir / "pid";
  const auto answer = bounded::run_bounded(sh("echo $$ > '" + pidfile.string() + "'; exec sleep 600"), 300ms);
  EXPECT_EQ(answer, std::nullopt);
  const pid_t pid = pid_in(pidfile);
  ASSERT_GT(pid, 0);
  // Killed within the wait after the kill, and reaped by the run itself.
  EXPECT_TRUE(reaped(pid));
  EXPECT_TRUE(vq_test::wait_process_end(pid, 0ms));
}

TEST(RunBounded, AGrandchildHoldingTheWriteEndLeavesTheOutputEmpty) {
  const vq_test::TempDir dir;
  const auto pidfile = dir / "pid";
  const vq_test::DescriptorBaseline baseline;
  const auto answer =
      bounded::run_bounded(sh("sleep 600 & echo $! > '" + pidfile.string() + "'; echo early; exit 4"), vq_test::kPatience);
  EXPECT_EQ(answer, (bounded::RunOutput{"", 4}));
  EXPECT_TRUE(baseline.inheritable().empty());  // the reader's end, still open, is close-on-exec
  const pid_t grandchild = pid_in(pidfile);
  ASSERT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(vq_test::wait_process_end(grandchild, vq_test::kPatience));
  // The reader finishes on its own once the pipe's last writer has gone.
  EXPECT_TRUE(vq_test::eventually([&] { return baseline.opened().empty(); }));
}

// An executable script; its text names absolute paths only (its working directory is the system's).
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

TEST(SpawnQuiet, ArgumentsStayWholeTheStandardHandlesAreNullAndTheDescriptorIsWhatRuns) {
  const vq_test::TempDir dir;
  const auto out = dir / "out";
  const auto program = dir / "Old App" / "Uninstall Velquarin.exe";
  // The standard handles read before the output's redirection takes one of them.
  write_script(program,
               "handles=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$PWD\" \"$#\" \"$@\" \"$handles\" > '" + out.string() + "'");
  auto child = spawn_quiet({program.string(), {"/S", "_?=/Old App/x y"}, "/usr/bin"});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const auto end = child->wait_for(vq_test::kPatience);
  ASSERT_TRUE(end.has_value() && end->has_value());
  EXPECT_EQ(**end, (ChildEnd{true, 0}));
  EXPECT_EQ(child->wait_for(0ms).value(), (ChildEnd{true, 0}));  // asked again: the same end
  EXPECT_EQ(read_text(out), "/usr/bin\n2\n/S\n_?=/Old App/x y\n/dev/null\n/dev/null\n/dev/null\n");

  // Started from the held descriptor: a file put under the name since runs not.
  const int held = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  write_script(dir / "impostor", "echo impostor > '" + out.string() + "'");
  fs::rename(dir / "impostor", program);
  auto original = spawn_quiet({program.string(), {}, "/usr/bin", held});
  ::close(held);
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->wait_for(vq_test::kPatience).value(), (ChildEnd{true, 0}));
  EXPECT_EQ(read_text(out), "/usr/bin\n0\n/dev/null\n/dev/null\n/dev/null\n");

  EXPECT_EQ(spawn_quiet({(dir / "missing.exe").string(), {}, "/usr/bin"}).error().value(), ENOENT);
  std::ofstream(dir / "plain.exe") << "not executable";
  EXPECT_EQ(spawn_quiet({(dir / "plain.exe").string(), {}, "/usr/bin"}).error().value(), EACCES);
  EXPECT_EQ(spawn_quiet({program.string(), {}, (dir / "no-dir").string()}).error().value(), ENOENT);
  EXPECT_EQ(spawn_quiet({program.string(), {std::string("a\0b", 3)}, "/usr/bin"}).error().value(), EINVAL);
}

TEST(ProcessStat, TheStartTimeOfAProcess) {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  const auto self = read_process_stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->start_ticks, std::stoull(field));
  EXPECT_EQ(self->state, 'R');
  EXPECT_EQ(read_process_stat(0x7FFFFFFF).error(), ENOENT);

  auto child = spawn_quiet({"/bin/sh", {"-c", "exec sleep 600"}, "/"});
  ASSERT_TRUE(child.has_value());
  const auto created = process_creation_time(*child);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(*created, read_process_stat(static_cast<std::uint32_t>(child->pid()))->start_ticks);
  EXPECT_FALSE(child->kill());
  EXPECT_EQ(child->wait_for(vq_test::kPatience).value(), (ChildEnd{false, SIGKILL}));
  EXPECT_FALSE(child->kill());  // ended already: no error
}

class Recorder final : public cleanup::AttemptRecorder {
 public:
  std::uint8_t record(const cleanup::run::RunningAttempt& running) override {
    calls.push_back(running);
    return answers[std::min(calls.size(), answers.size()) - 1];
  }
  std::vector<cleanup::run::RunningAttempt> calls;
  std::vector<std::uint8_t> answers{2};
};

class UninstallerRun : public testing::Test {
 protected:
  // The old install: its executable, and its uninstaller (a script that writes its directory and arguments).
  void SetUp() override {
    uninstaller_body("exit 7");
    std::ofstream(install / "Velquarin.exe") << "old";
  }
  void uninstaller_body(const std::string& then) {
    write_script(uninstaller, "{ printf '%s\\n' \"$PWD\" \"$@\"; } > '" + ran.string() + "'; " + then);
  }
  // A candidate as the candidate check leaves it: both files held open, the uninstaller's identity kept.
  cleanup::CleanupCandidate candidate() {
    cleanup::CleanupCandidate c;
    c.install.scope = cleanup::run::InstallScope::user;
    c.install.dir_text = install.string();
    c.install.dir_physical = install.string();
    c.install.uninstaller = uninstaller.string();
    const int fd = ::open(uninstaller.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    c.install.uninstaller_id = file_identity(info.st_dev, info.st_ino);
    c.held.push_back(std::make_unique<HeldFd>(fd));
    c.held.push_back(std::make_unique<HeldFd>(::open((install / "Velquarin.exe").c_str(), O_RDONLY | O_CLOEXEC)));
    return c;
  }

  vq_test::TempDir dir;
  fs::path install = dir / "apps" / "Velquarin Old";
  fs::path uninstaller = install / "Uninstall Velquarin.exe";
  fs::path ran = dir / "ran";
  vq_test::DescriptorBaseline baseline;
};

TEST_F(UninstallerRun, RefusalsStartNothingAndCloseTheHeldHandles) {
  using Change = std::function<void(cleanup::CleanupCandidate&)>;
  const auto path = [](std::string text) { return [text](cleanup::CleanupCandidate& c) { c.install.uninstaller = text; }; };
  const std::string base = uninstaller.string();
  const std::string folder = install.string();
  struct Case {
    const char* what;
    Change change;
    std::size_t recorder_calls;
  };
  const Case cases[] = {
      {"a further extension", path(base + ".old"), 0},
      {"two leading separators", path("/" + base), 0},
      {"an empty component", path(folder + "//Uninstall Velquarin.exe"), 0},
      {"a trailing separator", path(base + "/"), 0},
      {"a name of four bytes", path(folder + "/.exe"), 0},
      {"a component that is no plain name", path(folder + "/con/Uninstall.exe"), 0},
      {"no uninstaller", [](auto& c) { c.install.uninstaller.reset(); }, 0},
      {"a machine candidate", [](auto& c) { c.install.scope = cleanup::run::InstallScope::machine; }, 0},
      {"one held handle", [](auto& c) { c.held.pop_back(); }, 0},
      {"three held handles", [](auto& c) { c.held.push_back(std::make_unique<HeldFd>(::dup(STDIN_FILENO))); }, 0},
      {"a directory the arguments refuse", [](auto& c) { c.install.dir_text = "/apps/a--b"; }, 0},
      {"a held file that is not the identified one",
       [](auto& c) { c.install.uninstaller_id->volume_serial ^= 1; }, 0},
  };
  for (const auto& c : cases) {
    auto target = candidate();
    c.change(target);
    Recorder recorder;
    EXPECT_EQ(run_uninstaller_bounded(std::move(target), 60000, recorder), (UninstallRun{3, 12})) << c.what;
    EXPECT_EQ(recorder.calls.size(), c.recorder_calls) << c.what;
    EXPECT_FALSE(fs::exists(ran)) << c.what;
    EXPECT_TRUE(baseline.opened().empty()) << c.what;
  }

  // A recorder that cannot record stops the start after its one call.
  Recorder stopping;
  stopping.answers = {0};
  EXPECT_EQ(run_uninstaller_bounded(candidate(), 60000, stopping), (UninstallRun{3, 12}));
  ASSERT_EQ(stopping.calls.size(), 1u);
  EXPECT_FALSE(stopping.calls[0].pid.has_value());
  EXPECT_FALSE(stopping.calls[0].created.has_value());
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_TRUE(baseline.opened().empty());
}

TEST_F(UninstallerRun, ItRunsFromItsHeldFileWithItsArgumentsAndIsRecordedBeforeAndAfter) {
  Recorder recorder;
  recorder.answers = {1};
  auto target = candidate();
  // Replaced under its name after the check: the checked file still is what runs.
  write_script(dir / "impostor", "echo impostor > '" + ran.string() + "'");
  fs::rename(dir / "impostor", uninstaller);
  EXPECT_EQ(run_uninstaller_bounded(std::move(target), 60000, recorder), (UninstallRun{1, 7}));
  EXPECT_EQ(read_text(ran), "/usr/bin\n/S\n/KEEP_APP_DATA\n/currentuser\n--keep-shortcuts\n_?=" + install.string() + "\n");
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_FALSE(recorder.calls[0].pid.has_value());
  EXPECT_TRUE(recorder.calls[1].pid.has_value());
  EXPECT_TRUE(recorder.calls[1].created.has_value());
  EXPECT_TRUE(reaped(static_cast<pid_t>(*recorder.calls[1].pid)));
  EXPECT_TRUE(baseline.opened().empty());

  // An upper-case extension passes, and a signal's end has no exit code.
  fs::remove(ran);
  uninstaller = install / "Uninstall.EXE";
  uninstaller_body("kill -KILL $$");
  Recorder second;
  EXPECT_EQ(run_uninstaller_bounded(candidate(), 60000, second), (UninstallRun{0, 0}));
  EXPECT_TRUE(fs::exists(ran));
  EXPECT_EQ(second.calls.size(), 2u);
}

TEST_F(UninstallerRun, AtTheLimitItRunsOnAndIsReapedOnceItEnds) {
  uninstaller_body("exec sleep 600");
  Recorder recorder;
  EXPECT_EQ(run_uninstaller_bounded(candidate(), 100, recorder), (UninstallRun{2, 0}));
  ASSERT_EQ(recorder.calls.size(), 2u);
  ASSERT_TRUE(recorder.calls[1].pid.has_value());
  const auto pid = static_cast<pid_t>(*recorder.calls[1].pid);
  // Still running, and the recorded creation time is its own.
  const auto stat = read_process_stat(*recorder.calls[1].pid);
  ASSERT_TRUE(stat.has_value());
  EXPECT_NE(stat->state, 'Z');
  EXPECT_EQ(static_cast<std::int64_t>(stat->start_ticks), recorder.calls[1].created);
  EXPECT_FALSE(recorder.calls[1].timed_out);
  EXPECT_FALSE(reaped(pid));
  EXPECT_TRUE(baseline.inheritable().empty());  // the waiter's pidfd is close-on-exec

  ::kill(pid, SIGKILL);
  EXPECT_TRUE(vq_test::wait_process_end(pid, vq_test::kPatience));
  EXPECT_TRUE(vq_test::eventually([&] { return reaped(pid); }));
  EXPECT_TRUE(vq_test::eventually([&] { return baseline.opened().empty(); }));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
