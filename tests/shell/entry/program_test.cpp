// The real program, started as a child process, on the paths that end before a window would open.

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/support/child_process.hpp"
#include "core/app/instance_lock.hpp"
#include "shell/app_context.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib {
namespace {

using testing::HasSubstr;
using testing::Not;
namespace fs = std::filesystem;

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kInvalidText = "velquarin: the command line is neither the import mode nor a start\n";

class Program : public testing::Test {
 protected:
  Program() {
    fs::create_directories(appdata());
    fs::create_directories(localappdata());
  }
  fs::path appdata() const { return tmp_ / "roaming"; }
  fs::path localappdata() const { return tmp_ / "local"; }
  fs::path data_dir() const { return appdata() / std::string(flavour_app_id(build_settings::kDevBuild)); }
  fs::path logs_dir() const { return localappdata() / std::string(flavour_app_id(build_settings::kDevBuild)) / "logs"; }

  // No display: a start that got as far as the window fails there instead of opening one.
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", tmp_.path().string()},
            {"APPDATA", appdata().string()},
            {"LOCALAPPDATA", localappdata().string()}};
  }
  vq_test::ChildResult run(std::vector<std::string> args, std::map<std::string, std::string> env) {
    return vq_test::run_child(VQ_DESKTOP_EXE, {std::move(args), std::move(env)});
  }
  vq_test::ChildResult run(std::vector<std::string> args) { return run(std::move(args), env()); }

  bool has_daily_log() const {
    if (!fs::exists(logs_dir())) return false;
    for (const auto& e : fs::directory_iterator(logs_dir()))
      if (e.path().filename().string().starts_with("velquarin.")) return true;
    return false;
  }

  vq_test::TempDir tmp_;
};

TEST_F(Program, RefusesACommandLineThatIsNeitherModeWithExitCode2) {
  const std::string u = kUuid;
  const std::vector<std::vector<std::string>> lines = {
      {"--handoff"}, {"--handoff", u, "x"}, {"x", "--handoff", u}, {"--handoff=" + u},
      {"--handoff="}, {"--import-electron=stage"}, {"--handoff", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
  };
  for (const auto& args : lines) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.err, kInvalidText) << args[0];  // nothing else: no logging for a refused command line
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(Program, ImportModeAnywhereAnswersOnStandardOutputAlone) {
  // The switch anywhere selects the mode; nothing after it, or the switch second, is a bad command line.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--import-electron"},
                                                                {"x", "--import-electron", "--handoff", kUuid}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    // Standard output is the answer's alone.
    EXPECT_EQ(r.out, R"({"ok":false,"schema":"velquarin.import-answer/v1","migrationId":null,"stage":"status",)"
                     R"("code":"bad_arguments","state":null,"checks":[]})");
  }
  EXPECT_FALSE(has_daily_log());
  EXPECT_FALSE(fs::exists(data_dir() / "app.lock"));  // the import mode never takes the app lock

  auto e = env();
  e["APPDATA"] = "relative/roaming";
  e.erase("HOME");  // with a HOME the XDG data folder would serve
  auto r = run({"--import-electron"}, e);
  EXPECT_EQ(r.exit_code, 70);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              HasSubstr("ERROR velquarin_desktop_lib: import mode: no data root (HOME or APPDATA is not an absolute path)"));
}

TEST_F(Program, RefusesToStartWithoutADataRoot) {
  const std::string line =
      "ERROR velquarin_desktop_lib: no data root (HOME or APPDATA is not an absolute path); refusing to start";
  // Neither the Windows roots nor the XDG folders (nor a HOME to find them under) can be found.
  auto unset = env();
  unset.erase("APPDATA");
  unset.erase("HOME");
  auto relative = env();
  relative["APPDATA"] = "roaming";
  relative["HOME"] = "home";
  relative["XDG_DATA_HOME"] = "data";
  auto empty = env();
  empty["APPDATA"] = "";
  empty["HOME"] = "";
  for (const auto& e : {unset, relative, empty}) {
    auto r = run({}, e);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr(line));
  }
}

TEST_F(Program, ASecondLaunchLeavesTheRequestAndEndsWith0) {
  fs::create_directories(data_dir());
  auto held = desktop_core::app::instance_lock::acquire(data_dir());
  ASSERT_TRUE(std::holds_alternative<desktop_core::app::instance_lock::Acquired>(held));

  // Other arguments make no difference to a normal start.
  auto r = run({"--some-switch", "word"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("INFO velquarin_desktop_lib::startup: another instance holds the app lock; exiting"));
  ASSERT_TRUE(fs::is_regular_file(data_dir() / "activate-request"));
  EXPECT_EQ(fs::file_size(data_dir() / "activate-request"), 0u);
  EXPECT_FALSE(has_daily_log());  // only the lock holder writes the daily file

  fs::remove(data_dir() / "activate-request");
  r = run({"--handoff", kUuid});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("another instance holds the app lock; exiting"));
  EXPECT_FALSE(fs::exists(data_dir() / "activate-request"));  // a hand-off launch writes nothing
}

TEST_F(Program, ALockThatCannotBeCreatedRefusesTheStartAndRecordsIt) {
  const std::string error = "ERROR velquarin_desktop_lib::startup: the app lock could not be created; the app cannot start";
  struct Setup {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Setup> setups = {
      {"app.lock is a directory", [](const fs::path& d) { fs::create_directories(d / "app.lock"); }},
      {"app.lock is a link",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d.parent_path() / "elsewhere.lock").put('x');
         fs::create_symlink(d.parent_path() / "elsewhere.lock", d / "app.lock");
       }},
      {"the data directory is a link",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "real-data");
         fs::create_directory_symlink(d.parent_path() / "real-data", d);
       }},
  };
  for (const auto& s : setups) {
    fs::remove_all(appdata());
    fs::remove_all(localappdata());
    fs::create_directories(appdata());
    s.make(data_dir());
    auto r = run({});
    EXPECT_EQ(r.exit_code, 1) << s.name;
    EXPECT_THAT(r.err, HasSubstr(error)) << s.name;
    std::ifstream in(logs_dir() / "start-refused.log");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << s.name;
    EXPECT_THAT(line, testing::MatchesRegex("[0-9]+ the app lock could not be created; Velquarin did not start"));
  }
  // Without LOCALAPPDATA the refusal stays on standard error.
  fs::remove_all(localappdata());
  auto e = env();
  e.erase("LOCALAPPDATA");
  auto r = run({}, e);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(logs_dir()));
}

TEST_F(Program, AStartThatCannotBuildItsWindowEndsWith1AfterTakingTheLock) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("ERROR velquarin_desktop_lib: the app could not be built"));
  EXPECT_THAT(r.err, HasSubstr("final line: the process hands over to the native exit"));
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "app.lock"));
  EXPECT_TRUE(has_daily_log());
  // The lock went with the process.
  auto again = desktop_core::app::instance_lock::acquire(data_dir());
  EXPECT_TRUE(std::holds_alternative<desktop_core::app::instance_lock::Acquired>(again));
}

}  // namespace
}  // namespace velquarin_desktop_lib
