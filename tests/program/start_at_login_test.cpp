// Start at login as a user meets it: the stored autoStart reaches the session's autostart entry once the app is up,
// but only for the installed app; a copy that is not installed changes nothing and says why, once. The copy that
// `cmake --install` lays out is the installed app, and its page's checkbox writes and removes the entry.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/program/images.hpp"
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

// The page's checkbox, as a screen reader names it, in the settings the user opens first.
constexpr const char* kSettings = "Settings";
constexpr const char* kAutoStartBox = "Start Velquarin when you sign in";

// What desktop-file-validate says of the entry: empty when it passes without a word.
std::string validation(vq_test::ProgramCase& c, const fs::path& entry) {
  const auto said = c.run_inside({"/usr/bin/desktop-file-validate", entry.string()}, {{"PATH", "/usr/bin:/bin"}});
  if (!said) return "desktop-file-validate failed: " + vq_test::read_file(c.root() / "runs" / "inside.out");
  return *said;
}

// Installed into a prefix of its own as a user installs it, the program is laid out as a Debian package lays it
// out, and the copy the desktop entry starts is the installed app: the page's checkbox turns start at login on
// (the autostart entry names the installed program and its icon) and off again.
TEST(LoginEntry, TheInstalledCopyIsTheInstalledAppAndThePageTurnsStartAtLoginOnAndOff) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const fs::path prefix = c.root() / "prefix";
  // The install runs as the user: the record goes where the program, started with the same environment, looks.
  const std::map<std::string, std::string> user = {{"PATH", "/usr/bin:/bin"},
                                                   {"HOME", c.home().string()},
                                                   {"APPDATA", c.data_dir().parent_path().string()}};
  const auto installed = c.run_inside({VQ_CMAKE_COMMAND, "--install", VQ_BUILD_DIR, "--prefix", prefix.string()},
                                      user, std::chrono::seconds(120));
  ASSERT_TRUE(installed) << vq_test::read_file(c.root() / "runs" / "inside.err");
  const fs::path app_dir = prefix / "lib/velquarin";
  EXPECT_TRUE(fs::is_regular_file(app_dir / "VelquarinDesktop.exe"));
  EXPECT_TRUE(fs::is_regular_file(app_dir / "velquarin-worker.exe"));
  EXPECT_EQ(fs::canonical(prefix / "bin/velquarin"), fs::canonical(app_dir / "VelquarinDesktop.exe"));
  for (const std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(prefix / "share/icons/hicolor" / folder / "apps/velquarin.png"), std::pair(size, size));
  }
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/scalable/apps/velquarin.svg"));
  const fs::path desktop_entry = prefix / "share/applications/velquarin.desktop";
  EXPECT_EQ(validation(c, desktop_entry), "");
  const std::string entry_text = vq_test::read_file(desktop_entry);
  for (const char* line : {"\nName=Velquarin\n", "\nIcon=velquarin\n", "\nStartupWMClass=Velquarin\n",
                           "\nCategories=Utility;Accessibility;\n", "\nComment="}) {
    EXPECT_NE(entry_text.find(line), std::string::npos) << line << " in\n" << entry_text;
  }
  const auto args = exec_arguments(entry_text);
  ASSERT_EQ(args, std::vector<std::string>{(prefix / "bin/velquarin").string()}) << entry_text;

  // Started as the desktop starts the entry, with the user's page read as a screen reader reads it.
  vq_test::LaunchOptions options;
  options.program = args.front();
  options.accessibility = true;
  vq_test::ProgramRun& app = c.launch(options);
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  const auto on = c.read_accessible(app, {.until = {kSettings}, .press = {kSettings, kAutoStartBox}});
  ASSERT_TRUE(on.done) << on.err << on.tree;
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(entry_of(c)); })) << app.err();
  const std::string login_entry = vq_test::read_file(entry_of(c));
  EXPECT_EQ(exec_arguments(login_entry), std::vector<std::string>{fs::canonical(app_dir).string() +
                                                                 "/VelquarinDesktop.exe"})
      << login_entry;
  EXPECT_NE(login_entry.find("\nIcon=velquarin\n"), std::string::npos) << login_entry;
  EXPECT_EQ(validation(c, entry_of(c)), "");
  EXPECT_NE(vq_test::read_file(c.config_path()).find("\"autoStart\": true"), std::string::npos);

  // The box is pressed again once the page shows it checked: a press before would turn it on once more.
  const auto off = c.read_accessible(app, {.checked = {kAutoStartBox}, .press = {kAutoStartBox}});
  ASSERT_TRUE(off.done) << off.err << off.tree;
  EXPECT_TRUE(vq_test::eventually([&] { return !fs::exists(entry_of(c)); })) << app.err();
  EXPECT_EQ(app.count("start at login: this executable is not the installed app"), 0u) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
