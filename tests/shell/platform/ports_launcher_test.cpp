/*
 * Pins the path rules for programs that may be launched and the answers the Linux launcher gives
 * for real files. The rule tests are tables of a path and its verdict, run through a Linux form
 * and a Windows form of the same functions; both forms can be called here, so Windows paths are
 * covered on Linux too. The last test runs SpawnLauncher on a script in a temporary directory, and
 * changes the script's mode between two calls, so its steps depend on their order.
 */
#include "shell/platform/linux/launcher.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "shell/import_env/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

namespace paths = import_env::paths;

TEST(LauncherRules, RefusesAnythingButAnAbsolutePathOfPlainNamesEndingInExe) {
  struct Case {
    const char* program;
    bool linux_ok;
  };
  // The extension matches in either case, but something must stand before it:
  // "/opt/velquarin/.exe" is refused. Dot segments, a leading double slash and a colon are refused
  // even when the ending is right.
  const Case cases[] = {
      {"/opt/velquarin/setup.exe", true},  {"/opt/velquarin/SETUP.EXE", true}, {"/setup.exe", true},
      {"opt/velquarin/setup.exe", false},  {"./setup.exe", false},            {"/opt/../setup.exe", false},
      {"/opt/./setup.exe", false},         {"//server/share/setup.exe", false}, {"/opt/a:b/setup.exe", false},
      {"/opt/velquarin/setup.sh", false},  {"/opt/velquarin/.exe", false},    {"/opt/velquarin/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::launch_program_ok(c.program), c.linux_ok) << c.program;

  // The struct is reused, so linux_ok holds the verdict of the Windows form in this table.
  const Case windows[] = {
      {"C:\\Users\\a\\AppData\\Local\\Temp\\setup.exe", true},
      {"c:/apps/Setup.EXE", true},
      {"C:\\setup.exe", true},
      {"C:setup.exe", false},  // drive-relative
      {"\\\\server\\share\\setup.exe", false},
      {"\\\\?\\C:\\apps\\setup.exe", false},
      {"C:\\apps\\setup.msi", false},
      {"C:\\a:b\\setup.exe", false},
      {"C:\\apps\\..\\setup.exe", false},
      {"1:\\apps\\setup.exe", false},
  };
  for (const auto& c : windows) EXPECT_EQ(paths::windows_form::launch_program_ok(c.program), c.linux_ok) << c.program;
}

TEST(InstalledExeForm, TheNameRuleOnBothForms) {
  struct Case {
    const char* exe;
    bool ok;
  };
  // The "\\?\" prefix before a drive passes here, although the launch rule above refuses it.
  const Case windows[] = {
      {"C:\\Users\\a\\AppData\\Local\\Velquarin\\VelquarinDesktop.exe", true},
      {"\\\\?\\C:\\Velquarin\\velquarindesktop.EXE", true},
      {"C:\\Velquarin\\VelquarinDesktop.exe.bak", false},
      {"\\\\server\\share\\VelquarinDesktop.exe", false},
      {"/\\server\\VelquarinDesktop.exe", false},
      {"Velquarin\\VelquarinDesktop.exe", false},
      {"C:\\Velquarin\\Velquarin.exe", false},
  };
  for (const auto& c : windows) EXPECT_EQ(paths::windows_form::installed_exe_form(c.exe), c.ok) << c.exe;
  const Case posix[] = {
      {"/opt/velquarin/VelquarinDesktop.exe", true},
      {"/opt/velquarin/VELQUARINDESKTOP.exe", true},
      {"//host/velquarin/VelquarinDesktop.exe", false},
      {"opt/VelquarinDesktop.exe", false},
      {"/opt/velquarin/VelquarinDesktop", false},
  };
  for (const auto& c : posix) EXPECT_EQ(paths::installed_exe_form(c.exe), c.ok) << c.exe;
}

TEST(Launcher, AnswersByWhatTheSystemSays) {
  vq_test::TempDir dir;
  const SpawnLauncher launcher;
  const auto program = dir / "installer.exe";
  {
    // The stream is a temporary that closes at the end of the statement, so the text is written
    // and no writer is open when the script is launched.
    std::ofstream(program) << "#!/bin/true\n";
  }
  using desktop_core::updater::LaunchRefusal;
  const auto refused = [](LaunchRefusal refusal) { return std::expected<void, LaunchRefusal>(std::unexpect, refusal); };
  EXPECT_EQ(launcher.launch(program, "/S"), refused(LaunchRefusal::AccessDenied));  // not executable
  ::chmod(program.c_str(), 0700);
  EXPECT_TRUE(launcher.launch(program, "/S /D=/opt/velquarin").has_value());
  EXPECT_EQ(launcher.launch(dir / "missing.exe", ""), refused(LaunchRefusal::NotFound));
  // Neither this file nor installer.sh was created, yet the answer is Other and not NotFound: the
  // path rule decides before the file is looked for.
  EXPECT_EQ(launcher.launch("relative.exe", ""), refused(LaunchRefusal::Other));
  EXPECT_EQ(launcher.launch(dir / "installer.sh", ""), refused(LaunchRefusal::Other));
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::linux_ports
