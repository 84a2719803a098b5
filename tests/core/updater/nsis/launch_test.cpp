#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app/instance_lock.hpp"
#include "shell/platform/linux/launcher.hpp"
#include "tests/core/updater/nsis/installer_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/process_wait.hpp"
#include "tests/support/scoped_env.hpp"

namespace nsis_rig {
namespace {

constexpr std::string_view kTarget = "desktop_core::updater::nsis";
const Version k140{1, 4, 0};

// Whether this process holds the file open.
bool held_open(const fs::path& path) {
  // Each entry here is a link from an open descriptor to its file. The comparison is by path text,
  // so the path must be absolute and the file neither renamed nor removed since it was opened.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading. The error overload then gives an
    // empty path, which matches nothing, instead of throwing.
    std::error_code ignored;
    if (fs::read_symlink(entry.path(), ignored) == path) return true;
  }
  return false;
}

// Splits each line at its first blank and collects values under the key, in order: "args /P
// /UPDATE" gives "args" the one value "/P /UPDATE". A line without a blank becomes both key and
// value, because npos + 1 is 0.
std::map<std::string, std::vector<std::string>> read_record(const fs::path& path) {
  std::ifstream in(path);
  std::map<std::string, std::vector<std::string>> seen;
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    seen[line.substr(0, blank)].push_back(line.substr(blank + 1));
  }
  return seen;
}

// A rig with a candidate already staged. The constructor uses EXPECT because ASSERT returns from
// the function, which a constructor does not allow; after a failed stage the token stays empty.
struct Staged : Rig {
  Staged() {
    auto staged = stage(download(k140));
    EXPECT_TRUE(staged.has_value());
    if (staged) token = std::move(*staged);
  }
  nsis::CandidateToken token;
  FakeGate gate;
};

// Closed and committed are treated alike: no start, no line, and the token still verifies and can
// be discarded.
TEST(Launch, AGateThatIsNotOpenStartsNothingAndLeavesTheCandidateHeld) {
  for (const auto state : {FakeGate::State::closed, FakeGate::State::committed}) {
    Staged rig;
    rig.gate.state = state;
    vq_test::LogCapture logs;
    EXPECT_EQ(rig.backend->launch(rig.token, rig.gate, false), failed(Tag::changed));
    EXPECT_THAT(rig.launcher->started(), testing::IsEmpty());
    EXPECT_THAT(logs.lines(kTarget), testing::IsEmpty());
    EXPECT_TRUE(rig.backend->verify(rig.token).has_value());
    rig.backend->discard(rig.token);
    EXPECT_FALSE(fs::exists(rig.token.path));
  }
}

// The checks come before the gate is committed, so after any of these failures the gate is still
// open for another attempt.
TEST(Launch, ChecksThatFailLeaveTheGateOpen) {
  struct Case {
    const char* name;
    std::function<void(Staged&)> change;
    FailureStage failure;
  };
  const Case cases[] = {
      {"the record gone", [](Staged& r) { fs::remove(r.registry->file()); }, FailureStage::of(Tag::changed)},
      {"the record unreadable",
       [](Staged& r) { r.fs_port->fail(vq_test::FsOp::install_location, IoError(ErrorKind::Other)); },
       FailureStage::of(Tag::io)},
      {"a second name for the candidate",
       [](Staged& r) { fs::create_hard_link(r.token.path, r.root / "second-name"); }, FailureStage::of(Tag::changed)},
      {"the candidate discarded", [](Staged& r) { r.backend->discard(r.token); }, FailureStage::of(Tag::changed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Staged rig;
    c.change(rig);
    EXPECT_EQ(rig.backend->launch(rig.token, rig.gate, false),
              (std::expected<void, FailureStage>(std::unexpect, c.failure)));
    EXPECT_EQ(rig.gate.state, FakeGate::State::open);
    EXPECT_THAT(rig.launcher->started(), testing::IsEmpty());
  }
}

// A refused start does not count as launched: the token still verifies, and discard removes the
// file. The fake notes the command before refusing, which is why the list of starts is not empty
// here.
TEST(Launch, ARefusedStartIsLoggedWithItsKindAndTheCandidateCanStillBeDiscarded) {
  Staged rig;
  rig.launcher->refusal = up::LaunchRefusal::NotFound;
  vq_test::LogCapture logs;
  EXPECT_EQ(rig.backend->launch(rig.token, rig.gate, true), failed(Tag::launch));
  EXPECT_EQ(logs.lines(kTarget),
            (std::vector<std::string>{"WARN desktop_core::updater::nsis: updater: the installer did not start "
                                      "code=launch_refused kind=NotFound"}));
  EXPECT_EQ(rig.launcher->started(),
            (std::vector<std::string>{rig.token.path.string() + " /P /UPDATE /D=" + rig.install.string()}));
  EXPECT_TRUE(rig.backend->verify(rig.token).has_value());
  rig.backend->discard(rig.token);
  EXPECT_FALSE(fs::exists(rig.token.path));
}

TEST(Launch, ALaunchedCandidateStaysOpenUntilTheExit) {
  Staged rig;
  ASSERT_TRUE(rig.backend->launch(rig.token, rig.gate, false).has_value());
  EXPECT_EQ(rig.gate.state, FakeGate::State::committed);
  // The last argument of launch was false, which adds /R; true leaves it out. /D= has to come
  // last, since NSIS takes all the text after it as the directory.
  EXPECT_EQ(rig.launcher->started(),
            (std::vector<std::string>{rig.token.path.string() + " /P /UPDATE /R /D=" + rig.install.string()}));

  vq_test::LogCapture logs;
  rig.backend->discard(rig.token);
  EXPECT_EQ(logs.lines(kTarget), (std::vector<std::string>{"INFO desktop_core::updater::nsis: updater: a launched "
                                                           "candidate stays held until the exit "
                                                           "code=nsis_discard_launched"}));
  EXPECT_TRUE(fs::exists(rig.token.path));
  // Even with every token gone, the backend keeps the launched file open.
  const fs::path path = rig.token.path;
  // Drops the test's own token, so that whatever still holds the file open belongs to the backend.
  // The path was copied first because this clears it.
  rig.token = {};
  EXPECT_TRUE(held_open(path));
  FakeGate again;
  nsis::CandidateToken none;
  // The gate is a new, open one, so the refusal comes from the empty token.
  EXPECT_EQ(rig.backend->launch(none, again, false), failed(Tag::changed));
}

// The stand-in installer started by this machine's launcher: it records how it was started, waits for the app
// lock of the data directory it inherits, and with "/R" starts the program (here the bridge recorder, which
// records its own start in $TEMP).
struct RealStart : Rig {
  RealStart() {
    fs::create_directories(root / "temp");
    // The program is exchanged before the stage, because the stage notes the identity of the
    // running program and a later exchange would make the launch answer changed. The old file goes
    // first, as copy_file fails on an existing target.
    fs::remove(exe);
    fs::copy_file(VQ_BRIDGE_RECORDER, exe);
    launcher->real = std::make_shared<velquarin_desktop_lib::platform::linux_ports::SpawnLauncher>();
    auto staged = stage(download(k140));
    EXPECT_TRUE(staged.has_value());
    if (staged) token = std::move(*staged);
  }
  // Waits for the stand-in to record its start and answers the record.
  std::map<std::string, std::vector<std::string>> standin_record() const {
    EXPECT_TRUE(vq_test::eventually([&] { return fs::exists(record); }));
    return read_record(record);
  }
  static void reap(const std::map<std::string, std::vector<std::string>>& seen) {
    ASSERT_EQ(seen.at("pid").size(), 1u);
    const auto pid = static_cast<pid_t>(std::stoi(seen.at("pid")[0]));
    ASSERT_TRUE(vq_test::wait_process_end(pid, vq_test::kPatience));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  fs::path record = root / "setup.record";
  fs::path program_record = root / "temp" / "bridge.record";
  fs::path data_dir = root / "appdata" / "app.velquarin.desktop";
  // Members are initialised in the order they are declared, so the paths above must stay above.
  // The variables are set before the constructor's body and are inherited by the started process.
  vq_test::ScopedEnv env{{{vq_test::kSetupRecordVariable, record.string()},
                          {"APPDATA", (root / "appdata").string()},
                          {"TEMP", (root / "temp").string()}}};
  nsis::CandidateToken token;
  FakeGate gate;
};

TEST(LaunchOnThisMachine, TheStandInInstallerRecordsItsArgumentsForAnExitInstall) {
  RealStart rig;
  ASSERT_TRUE(rig.backend->launch(rig.token, rig.gate, true).has_value());
  const auto seen = rig.standin_record();
  EXPECT_EQ(seen.at("args"), std::vector<std::string>{"/P /UPDATE /D=" + rig.install.string()});
  EXPECT_EQ(seen.at("cwd"), std::vector<std::string>{rig.candidates().string()});
  RealStart::reap(seen);
  EXPECT_FALSE(fs::exists(rig.program_record));  // no "/R": the program stays closed
}

TEST(LaunchOnThisMachine, WithRestartTheStandInStartsTheProgramOnceTheAppLockIsFree) {
  RealStart rig;
  auto lock = desktop_core::app::instance_lock::acquire(rig.data_dir);
  ASSERT_TRUE(std::holds_alternative<desktop_core::app::instance_lock::Acquired>(lock));
  ASSERT_TRUE(rig.backend->launch(rig.token, rig.gate, false).has_value());
  const auto seen = rig.standin_record();
  EXPECT_EQ(seen.at("args"), std::vector<std::string>{"/P /UPDATE /R /D=" + rig.install.string()});
  // The stand-in waits on the lock this process holds: the program cannot have started.
  EXPECT_FALSE(fs::exists(rig.program_record));
  std::get<desktop_core::app::instance_lock::Acquired>(lock).lock.release();
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(rig.program_record); }));
  const auto program = read_record(rig.program_record);
  EXPECT_EQ(program.count("arg"), 0u);
  RealStart::reap(seen);
}

}  // namespace
}  // namespace nsis_rig
