// Start at login as a user meets it: the stored autoStart reaches the session's autostart entry once the app is up,
// but only for the installed app; a copy that is not installed changes nothing and says why, once.

#include <string>
#include <vector>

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

// The program's arguments in a Desktop Entry's Exec value: space-separated, a double-quoted one unquoted with its
// backslash escapes undone; the field codes the program's entry never writes are not handled.
std::vector<std::string> exec_arguments(const std::string& entry) {
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return {};
  const std::string exec = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::vector<std::string> args;
  std::string arg;
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char ch = exec[i];
    if (quoted && ch == '\\' && i + 1 < exec.size()) {
      arg.push_back(exec[++i]);
    } else if (ch == '"') {
      quoted = !quoted;
      any = true;
    } else if (ch == ' ' && !quoted) {
      if (any || !arg.empty()) args.push_back(std::move(arg));
      arg.clear();
      any = false;
    } else {
      arg.push_back(ch);
    }
  }
  if (any || !arg.empty()) args.push_back(std::move(arg));
  return args;
}

// A start from a desktop session, a terminal or the login entry: no Windows roots and no XDG variables, only HOME.
// The program keeps its data and logs in the XDG folders under HOME, and the entry it writes starts it as written.
TEST(LoginEntry, AStartWithOnlyHomeUsesTheXdgFoldersAndTheEntryStartsTheProgram) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::LaunchOptions only_home;
  only_home.unset = {"APPDATA", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"};
  const std::string app_dir = c.data_dir().filename().string();
  const fs::path data_root = c.home() / ".local/share";
  const fs::path data_dir = data_root / app_dir;
  const fs::path logs_dir = c.home() / ".local/state" / app_dir / "logs";

  vq_test::ProgramRun& first = c.launch(only_home);
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  EXPECT_TRUE(fs::is_regular_file(data_dir / "launch-state.json"));
  const std::string current = vq_test::read_file(data_dir / "current");
  ASSERT_FALSE(current.empty());
  const fs::path config = data_dir / "gen" / current.substr(0, current.find('\n')) / "config.json";
  EXPECT_TRUE(fs::is_regular_file(config));
  bool daily_log = false;
  for (const auto& e : fs::directory_iterator(logs_dir)) {
    daily_log = daily_log || e.path().filename().string().starts_with("velquarin.");
  }
  EXPECT_TRUE(daily_log);
  EXPECT_FALSE(fs::exists(c.data_dir()));
  EXPECT_FALSE(fs::exists(c.logs_dir()));

  // The installed app with start at login on writes its entry in the XDG config folder under HOME.
  vq_test::write_file(data_root / "registry-standin.ini",
                      "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\n"
                      "InstallLocation=sz:" + c.install_dir().string() + "\n");
  auto document = desktop_core::json::parse(vq_test::read_file(config));
  ASSERT_TRUE(document && document->if_object());
  document->if_object()->insert_or_assign("autoStart", desktop_core::json::Value(true));
  const auto text = desktop_core::json::to_pretty(*document);
  ASSERT_TRUE(text);
  vq_test::write_file(config, *text);
  vq_test::write_file(config.string() + ".bak", *text);
  const fs::path entry = c.home() / ".config/autostart" / (app_dir + ".desktop");
  vq_test::ProgramRun& installed = c.launch(only_home);
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(entry); })) << installed.err();
  ASSERT_TRUE(ends_cleanly(c, installed));

  // The session runs the entry's command with the session's own environment.
  const auto args = exec_arguments(vq_test::read_file(entry));
  ASSERT_FALSE(args.empty()) << vq_test::read_file(entry);
  ASSERT_EQ(args.front(), c.exe().string());
  vq_test::LaunchOptions from_entry = only_home;
  from_entry.args.assign(args.begin() + 1, args.end());
  vq_test::ProgramRun& login = c.launch(from_entry);
  ASSERT_TRUE(login.wait_for(kHello)) << login.err();
  EXPECT_EQ(login.count("refusing to start"), 0u);
  ASSERT_TRUE(ends_cleanly(c, login));
}

}  // namespace
}  // namespace program_suite
