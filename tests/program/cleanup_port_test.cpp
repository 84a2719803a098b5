// The clean-up of the older build as an operator meets it in this build: the program asks once for the clean-up's
// port on its clean-up thread, says why it gets none when it is not the installed app, and makes no clean-up file;
// the installed app runs the pass, which sets a damaged state file aside once.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/electron_cleanup/run/state_files.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"
#include "tests/support/version_block.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoPort = "INFO velquarin_desktop_lib::wiring: electron cleanup: not in this process";

bool no_cleanup_files(const vq_test::ProgramCase& c) {
  for (const char* name : {"electron-cleanup.json", "electron-cleanup.blocked", "electron-cleanup.damaged.json"}) {
    if (fs::exists(c.data_dir() / name)) return false;
  }
  return true;
}

TEST(CleanupPort, AStartThatIsNotTheInstalledAppSaysSoOnceAndTheInstalledOneGetsItsPortSilently) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  // Not elevated, as a user starts it (the superuser would be refused before any install is looked at).
  vq_test::LaunchOptions ordinary;
  ordinary.ordinary_user = true;

  // No record of this build's install: not the installed app.
  vq_test::ProgramRun& copy = c.launch(ordinary);
  ASSERT_TRUE(copy.wait_for(std::string(kNoPort) + " reason=no_record")) << copy.err();
  ASSERT_TRUE(copy.wait_for(kHello)) << copy.err();
  ASSERT_TRUE(ends_cleanly(c, copy));
  EXPECT_EQ(copy.count(kNoPort), 1u) << copy.err();
  EXPECT_TRUE(no_cleanup_files(c));

  record_install(c);
  vq_test::ProgramRun& installed = c.launch(ordinary);
  ASSERT_TRUE(installed.wait_for(kHello)) << installed.err();
  ASSERT_TRUE(ends_cleanly(c, installed));
  // The same check of the install that start at login makes: passed there, it gives the clean-up its port.
  EXPECT_EQ(installed.count(kNoPort), 0u) << installed.err();
  EXPECT_EQ(installed.count("this executable is not the installed app"), 0u) << installed.err();
  EXPECT_TRUE(no_cleanup_files(c));
}

TEST(CleanupPass, ADamagedStateFileIsSetAsideOnceAndTheNextStartLeavesTheFilesAsTheyAre) {
  using namespace std::chrono_literals;
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::LaunchOptions ordinary;
  ordinary.ordinary_user = true;
  record_install(c);
  const std::string damaged = R"({"schema":1,"route":)";
  fs::create_directories(c.data_dir());
  vq_test::write_file(c.data_dir() / "electron-cleanup.json", damaged);

  vq_test::ProgramRun& first = c.launch(ordinary);
  ASSERT_TRUE(first.wait_for("WARN desktop_core::app::electron_cleanup::run: electron cleanup: the state file is "
                             "damaged; the cleanup is blocked",
                             20s))
      << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  const auto files = [&] {
    std::vector<std::string> bytes;
    for (const char* name : {"electron-cleanup.json", "electron-cleanup.blocked", "electron-cleanup.damaged.json"}) {
      bytes.push_back(fs::exists(c.data_dir() / name) ? vq_test::read_file(c.data_dir() / name) : "(absent)");
    }
    return bytes;
  };
  const std::vector<std::string> set_aside = {
      R"({"schema":1,"route":null,"sourceId":null,"outcome":"gave_up","code":"state_damaged","failures":0,)"
      R"("offered":false,"offers":[],"install":null,"running":null,"reported":[]})",
      R"({"code":"state_damaged"})", damaged};
  EXPECT_EQ(files(), set_aside);

  vq_test::ProgramRun& second = c.launch(ordinary);
  ASSERT_TRUE(second.wait_for(kHello)) << second.err();
  ASSERT_TRUE(ends_cleanly(c, second));
  EXPECT_EQ(second.count("electron cleanup: the state file is damaged"), 0u) << second.err();
  EXPECT_EQ(files(), set_aside);
}

// The old build's state as its installer leaves it in user scope, and its records beside this build's own.
void lay_out_old_build(const vq_test::ProgramCase& c, const fs::path& old_dir) {
  fs::create_directories(old_dir);
  vq_test::write_versioned_exe(old_dir / "Velquarin.exe", vq_test::version_resource({.product_version = u"2.4.0"}));
  vq_test::write_file(old_dir / "Uninstall Velquarin.exe", "uninstaller");
  constexpr std::string_view kOldKey = "3d6f0a92-48c1-5b7e-8e24-c91f05a7d6b3";
  record_install(c, "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kOldKey) +
                        "]\nUninstallString=sz:\"" + (old_dir / "Uninstall Velquarin.exe").string() +
                        "\" /currentuser\n[HKCU\\Software\\" + std::string(kOldKey) +
                        "]\nInstallLocation=sz:" + old_dir.string() + "\n");
}

TEST(CleanupPass, ARemovalWindowLeftOpenAtTheExitIsDeclinedByTheNextStart) {
  using namespace std::chrono_literals;
  namespace run = desktop_core::app::electron_cleanup::run;
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::LaunchOptions ordinary;
  ordinary.ordinary_user = true;
  // The older build's profile beside this one: the first start seeds its generation from it (the fallback route).
  fs::create_directories(c.data_dir().parent_path() / "Velquarin");
  const fs::path old_dir = c.root() / "apps" / "Velquarin Old";
  lay_out_old_build(c, old_dir);
  const auto state = [&] { return run::load_state(c.data_dir()).state; };

  vq_test::ProgramRun& first = c.launch(ordinary);
  ASSERT_TRUE(vq_test::eventually([&] { return state() && state()->offered; }, 20s)) << first.err();
  const auto offered = state();
  ASSERT_EQ(offered->offers.size(), 1u);
  EXPECT_EQ(offered->offers[0].outcome, run::CleanupOutcome::pending);
  EXPECT_EQ(offered->offers[0].dir, old_dir.string());
  EXPECT_EQ(offered->route, run::CleanupRoute::fallback);
  EXPECT_TRUE(vq_test::eventually([&] {
    const auto titles = c.windows();
    return std::find(titles.begin(), titles.end(), "Remove the earlier version?") != titles.end();
  })) << first.err();
  // The window never holds the exit: the program's own part of it is done within 5 s (the sanitizer build's
  // teardown after its final line may take longer under load).
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_TRUE(first.wait_for(kFinalLine, 5s)) << first.err();
  ASSERT_TRUE(ended_cleanly(c, first));
  EXPECT_EQ(run::load_state(c.data_dir()).state, offered) << "the offer stays as the window left it";

  vq_test::ProgramRun& second = c.launch(ordinary);
  ASSERT_TRUE(vq_test::eventually([&] { return state() && state()->outcome == run::CleanupOutcome::declined; }, 20s))
      << second.err();
  ASSERT_EQ(state()->offers.size(), 1u);
  EXPECT_EQ(state()->offers[0].outcome, run::CleanupOutcome::declined);
  ASSERT_TRUE(second.wait_for(kHello)) << second.err();
  const auto titles = c.windows();
  EXPECT_EQ(std::find(titles.begin(), titles.end(), "Remove the earlier version?"), titles.end());
  ASSERT_TRUE(ends_cleanly(c, second));
  EXPECT_TRUE(fs::exists(old_dir / "Velquarin.exe"));
}

}  // namespace
}  // namespace program_suite
