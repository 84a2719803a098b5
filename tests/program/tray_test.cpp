// The tray as a user meets it on a desktop without a tray host on the session bus: the icon is still made (the
// indicator waits for a host), the program runs, and a click on its menu, sent the way a tray host sends it
// (com.canonical.dbusmenu's Event "clicked"), reaches the program.

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kIconShown = "INFO velquarin_desktop_lib::tray: the tray icon is shown";
constexpr std::string_view kMenuPath = "/org/ayatana/NotificationItem/velquarin/Menu";

// The session bus address the program runs with, read from its environment.
std::optional<std::string> bus_address(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  constexpr std::string_view kName = "DBUS_SESSION_BUS_ADDRESS=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(kName)) return entry.substr(kName.size());
  }
  return std::nullopt;
}

// The menu of the program's indicator on its bus, as gdbus prints it, with the bus name that exports it.
struct ExportedMenu {
  std::string owner;
  std::string layout;
};

std::optional<ExportedMenu> exported_menu(vq_test::ProgramCase& c, const std::map<std::string, std::string>& env) {
  const auto names = c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                   "--object-path", "/org/freedesktop/DBus", "--method",
                                   "org.freedesktop.DBus.ListNames"},
                                  env);
  if (!names) return std::nullopt;
  const std::regex unique("'(:[0-9.]+)'");
  for (std::sregex_iterator it(names->begin(), names->end(), unique), end; it != end; ++it) {
    const std::string owner = (*it)[1];
    const auto layout = c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", owner, "--object-path",
                                      std::string(kMenuPath), "--method", "com.canonical.dbusmenu.GetLayout", "--",
                                      "0", "-1", "[]"},
                                     env);
    if (layout) return ExportedMenu{owner, *layout};
  }
  return std::nullopt;
}

// The dbusmenu id of the row with this label; none when the layout has no such row.
std::optional<std::string> row_id(const std::string& layout, const std::string& label) {
  const std::regex row("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
  std::smatch match;
  if (!std::regex_search(layout, match, row)) return std::nullopt;
  return match[1].str();
}

TEST(Tray, WithNoTrayHostOnTheBusTheIconIsMadeOnceAndTheProgramRuns) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_THAT(app.err(), HasSubstr("INFO velquarin_desktop_lib::ui: a second launch was handed to this instance"));
  EXPECT_EQ(app.count(kIconShown), 1u);
  EXPECT_THAT(app.err(), Not(HasSubstr("the tray icon could not be created")));
  EXPECT_THAT(app.err(), Not(HasSubstr("the tray menu could not be built")));
  EXPECT_TRUE(ends_cleanly(c, app));
}

// The program's exported menu as a tray host finds it on the program's session bus.
struct RunningMenu {
  std::map<std::string, std::string> env;
  ExportedMenu menu;
};

std::optional<RunningMenu> running_menu(vq_test::ProgramCase& c, vq_test::ProgramRun& app) {
  const auto address = bus_address(app.pid());
  if (!address) {
    ADD_FAILURE() << "the program runs without a session bus";
    return std::nullopt;
  }
  RunningMenu running{{{"DBUS_SESSION_BUS_ADDRESS", *address}}, {}};
  // The indicator exports its menu once its own bus connection is made, a moment after the icon.
  std::optional<ExportedMenu> menu;
  if (!vq_test::eventually([&] { return (menu = exported_menu(c, running.env)).has_value(); })) {
    ADD_FAILURE() << "no bus name exports the indicator's menu\n" << app.err();
    return std::nullopt;
  }
  running.menu = std::move(*menu);
  return running;
}

// Sends "clicked" for the row with this label, as a tray host does.
testing::AssertionResult click(vq_test::ProgramCase& c, const RunningMenu& running, const std::string& label) {
  const auto id = row_id(running.menu.layout, label);
  if (!id) return testing::AssertionFailure() << "no row " << label << " in " << running.menu.layout;
  if (!c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", running.menu.owner, "--object-path",
                     std::string(kMenuPath), "--method", "com.canonical.dbusmenu.Event", *id, "clicked", "<0>", "0"},
                    running.env)) {
    return testing::AssertionFailure() << "the click on " << label << " was not delivered";
  }
  return testing::AssertionSuccess();
}

TEST(Tray, QuitClickedInTheExportedMenuEndsTheProgramWell) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  const auto running = running_menu(c, app);
  ASSERT_TRUE(running);
  // The en labels in order, the status row disabled.
  std::vector<std::string> labels;
  const std::regex label("'label': <'([^']*)'>");
  const std::string& layout = running->menu.layout;
  for (std::sregex_iterator it(layout.begin(), layout.end(), label), end; it != end; ++it) {
    labels.push_back((*it)[1]);
  }
  EXPECT_THAT(labels, testing::ElementsAre("Server: on", "Open the dashboard", "Turn the server off",
                                           "Download the latest version", "Quit"));
  EXPECT_THAT(layout, HasSubstr("{'enabled': <false>, 'label': <'Server: on'>}"));
  ASSERT_TRUE(click(c, *running, "Quit"));

  const auto end = app.wait();
  ASSERT_TRUE(end) << "the Quit click did not end the program\n" << app.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr(std::string(kCleanExit)));
  EXPECT_THAT(c.leftovers(), testing::IsEmpty());
}

// The download entry opens the site's download page of the UI language in the user's browser (here a handler of
// the case's own, made the default for https links in the case's XDG folders, that records what it was given).
TEST(Tray, DownloadTheLatestVersionOpensTheDownloadPage) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const auto record = c.root() / "opened";
  const auto handler = c.root() / "browser.sh";
  vq_test::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part' && mv '" +
                                   record.string() + ".part' '" + record.string() + "'\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(c.home() / ".local/share/applications");
  std::filesystem::create_directories(c.home() / ".config");
  vq_test::write_file(c.home() / ".local/share/applications/vq-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + handler.string() +
                          " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n");
  vq_test::write_file(c.home() / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/https=vq-browser.desktop\n");

  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  const auto running = running_menu(c, app);
  ASSERT_TRUE(running);
  ASSERT_TRUE(click(c, *running, "Download the latest version"));
  ASSERT_TRUE(vq_test::eventually([&] { return std::filesystem::exists(record); })) << app.err();
  EXPECT_EQ(vq_test::read_file(record), std::string(build_settings::kWebsiteUrl) + "download/\n");
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
