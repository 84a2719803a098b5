// Start at login as a user meets it: the stored autoStart reaches the session's autostart entry once the app is up,
// but only for the installed app; a copy that is not installed changes nothing and says why, once.

#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled =
    "INFO velquarin_desktop_lib::autostart: start at login: this executable is not the installed app; not synced "
    "reason=no_record";

// The session's autostart entry under the flavour's name (the data directory is named after the same identifier).
fs::path entry_of(const vq_test::ProgramCase& c) {
  return c.home() / ".config/autostart" / (c.data_dir().filename().string() + ".desktop");
}

// The install record that makes the case's install folder the installed app.
void record_install(const vq_test::ProgramCase& c) {
  vq_test::write_file(c.data_dir().parent_path() / "registry-standin.ini",
                      "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\n"
                      "InstallLocation=sz:" + c.install_dir().string() + "\n");
}

// autoStart in config.json and its backup, as the settings panel leaves it; the program is not running.
void store_auto_start(const vq_test::ProgramCase& c, bool enabled) {
  auto document = desktop_core::json::parse(vq_test::read_file(c.config_path()));
  ASSERT_TRUE(document && document->if_object());
  document->if_object()->insert_or_assign("autoStart", desktop_core::json::Value(enabled));
  const auto text = desktop_core::json::to_pretty(*document);
  ASSERT_TRUE(text);
  vq_test::write_file(c.config_path(), *text);
  vq_test::write_file(c.config_path().string() + ".bak", *text);
}

TEST(LoginEntry, TheInstalledAppFollowsTheStoredSettingAndACopyChangesNothing) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");

  // No install record: not the installed app.
  vq_test::ProgramRun& copy = c.launch();
  ASSERT_TRUE(copy.wait_for(kNotInstalled)) << copy.err();
  ASSERT_TRUE(copy.wait_for(kHello)) << copy.err();
  ASSERT_TRUE(ends_cleanly(c, copy));
  EXPECT_EQ(copy.count(kNotInstalled), 1u);
  EXPECT_FALSE(fs::exists(entry_of(c)));

  record_install(c);
  store_auto_start(c, true);
  vq_test::ProgramRun& enabled = c.launch();
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(entry_of(c)); })) << enabled.err();
  EXPECT_NE(vq_test::read_file(entry_of(c)).find("Exec=\"" + c.exe().string() + "\"\n"), std::string::npos)
      << vq_test::read_file(entry_of(c));
  ASSERT_TRUE(ends_cleanly(c, enabled));
  EXPECT_EQ(enabled.count("start at login"), 0u) << enabled.err();

  store_auto_start(c, false);
  vq_test::ProgramRun& disabled = c.launch();
  ASSERT_TRUE(vq_test::eventually([&] { return !fs::exists(entry_of(c)); })) << disabled.err();
  ASSERT_TRUE(ends_cleanly(c, disabled));
}

}  // namespace
}  // namespace program_suite
