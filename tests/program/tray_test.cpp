// The tray as a user meets it on a desktop without a tray host on the session bus: the icon is still made (the
// indicator waits for a host), the program runs, and clicks on its menu, sent the way a tray host sends them
// (com.canonical.dbusmenu's Event "clicked"), reach the program: Quit ends it, and the server's toggle stops and
// starts the worker, also while a new worker is still in its handshake. Each state shows its own drawn image.

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "tests/program/images.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/program/tray_menu.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;
using testing::Not;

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

// A build without an updater offers the download entry where the install entry would be: it opens the site's
// download page of the UI language in the user's browser (here a handler of the case's own, made the default for
// https links in the case's XDG folders, that records what it was given); the updater's absence is said once, no
// install is tried, and the program runs on.
TEST(Tray, WithoutAnUpdaterDownloadTheLatestVersionOpensTheDownloadPageAndTheProgramRunsOn) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const auto record = record_opened_links(c);

  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  const auto running = running_menu(c, app);
  ASSERT_TRUE(running);
  ASSERT_TRUE(click(c, *running, "Download the latest version"));
  ASSERT_TRUE(vq_test::eventually([&] { return std::filesystem::exists(record); })) << app.err();
  EXPECT_EQ(vq_test::read_file(record), std::string(build_settings::kWebsiteUrl) + "download/\n");
  EXPECT_EQ(app.count("WARN velquarin_desktop_lib::wiring: updater: unavailable in this build code=no_key\n"), 1u)
      << app.err();
  EXPECT_THAT(app.err(), Not(HasSubstr("the tray's install ended")));
  EXPECT_TRUE(hands_over_a_second_launch(c, app)) << "the program runs on";
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(Tray, TogglesThatLandInANewWorkersHandshakeEndWithOneGreetedWorker) {
  // A worker that takes two seconds from its start to its hello, as a real one may: long enough for the clicks
  // below to land while the new worker's handshake runs, short enough for it to exit within the stop's 3 s once
  // its input is closed.
  vq_test::ProgramCase c(vq_test::WorkerSetup::stand_in({}, "/usr/bin/sleep 2"));
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  const auto address = bus_address(app.pid());
  ASSERT_TRUE(address) << "the program runs without a session bus";
  const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", *address}};
  // Waits until the menu's status row reads `status`, then clicks the row labelled `row` `times` times at once, as
  // a hurried user's clicks come. The menu numbers its rows anew at each change.
  const auto click = [&](std::string_view status, const std::string& row, int times) -> testing::AssertionResult {
    std::optional<ExportedMenu> menu;
    const bool shown = vq_test::eventually([&] {
      menu = exported_menu(c, env);
      return menu && menu->layout.find("'label': <'" + std::string(status) + "'>") != std::string::npos;
    });
    if (!shown) return testing::AssertionFailure() << "the menu never showed " << status << "\n" << app.err();
    const auto id = row_id(menu->layout, row);
    if (!id) return testing::AssertionFailure() << "no row " << row << " in " << menu->layout;
    std::string clicks;
    for (int i = 0; i < times; ++i) {
      clicks += "/usr/bin/gdbus call --session --dest " + menu->owner + " --object-path " + std::string(kMenuPath) +
                " --method com.canonical.dbusmenu.Event " + *id + " clicked '<0>' 0 >/dev/null & ";
    }
    if (!c.run_inside({"/bin/sh", "-c", clicks + "wait"}, env)) return testing::AssertionFailure() << "gdbus failed";
    return testing::AssertionSuccess();
  };

  // Off, and on again: the new worker's status is "on" from its start, before its hello.
  ASSERT_TRUE(click("Server: on", "Turn the server off", 1));
  ASSERT_TRUE(click("Server: off", "Turn the server on", 1));
  // Off while it greets: the clicks join one stop, which closes its input; the hello it says on its way out is its
  // own handshake's.
  ASSERT_TRUE(click("Server: on", "Turn the server off", 5));
  ASSERT_TRUE(click("Server: off", "Turn the server on", 1));
  ASSERT_TRUE(vq_test::eventually([&] { return app.count(kHello) == 2; })) << app.err();

  EXPECT_EQ(c.worker_pids().size(), 1u);
  EXPECT_EQ(worker_starts(c), 3);
  // Only the first worker was greeted before its stop.
  EXPECT_EQ(control_messages_mentioning(c, "\"shutdown\"").size(), 1u);
  EXPECT_THAT(app.err(), Not(HasSubstr("unknown IPC message type")));
  EXPECT_THAT(app.err(), Not(HasSubstr("worker handshake failed")));
  EXPECT_TRUE(ends_cleanly(c, app));
}

// The icon a tray host draws, as the indicator names it on the bus: its image file and its accessible description.
struct ShownIcon {
  std::string file;
  std::string description;
};

std::optional<ShownIcon> shown_icon(vq_test::ProgramCase& c, const RunningMenu& running) {
  const auto property = [&](const char* name) -> std::optional<std::string> {
    const auto answer = c.run_inside({"/usr/bin/gdbus", "call", "--session", "--dest", running.menu.owner,
                                      "--object-path", "/org/ayatana/NotificationItem/velquarin", "--method",
                                      "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", name},
                                     running.env);
    // "(<'text'>,)"
    if (!answer || !answer->starts_with("(<'")) return std::nullopt;
    const auto end = answer->rfind("'>");
    if (end == std::string::npos || end < 3) return std::nullopt;
    return answer->substr(3, end - 3);
  };
  const auto file = property("IconName");
  const auto description = property("IconAccessibleDesc");
  if (!file || !description) return std::nullopt;
  return ShownIcon{*file, *description};
}

// Waits until the indicator shows the drawn image `image` described so (a tooltip of its own can come a moment
// before its render's image), and keeps a copy of that image as `shot`.
testing::AssertionResult shows(vq_test::ProgramCase& c, const RunningMenu& running, std::string_view description,
                               std::string_view image, const std::filesystem::path& shot) {
  const std::string drawn =
      vq_test::read_file(std::filesystem::path(VQ_ICON_DIR) / "tray" / (std::string(image) + ".png"));
  std::optional<ShownIcon> icon;
  const bool shown = vq_test::eventually([&] {
    icon = shown_icon(c, running);
    return icon && icon->description == description && vq_test::read_file(icon->file) == drawn;
  });
  if (!shown) {
    return testing::AssertionFailure() << "the icon is " << (icon ? icon->file + " described " + icon->description
                                                                  : std::string("not there"));
  }
  std::error_code ec;
  std::filesystem::create_directories(shot.parent_path(), ec);
  std::filesystem::copy_file(icon->file, shot, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return testing::AssertionFailure() << "the icon's image " << icon->file << " could not be copied";
  return testing::AssertionSuccess();
}

// The icon in each state a user meets: the drawn mark while the server runs, the grey one with its stop badge once
// it is turned off, the red one with its warning badge when there is no worker; each named for a screen reader by
// the tooltip's words. The copies in the screenshots folder are what a tray host was given.
TEST(Tray, EachStateShowsItsOwnDrawnImageNamedInTheUiLanguage) {
  const std::filesystem::path shots = std::filesystem::path(VQ_PROGRAM_SCREENSHOTS) / "tray";
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  {
    vq_test::ProgramRun& app = c.launch();
    ASSERT_TRUE(app.wait_for(kHello)) << app.err();
    ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
    const auto running = running_menu(c, app);
    ASSERT_TRUE(running);
    EXPECT_TRUE(shows(c, *running, "Velquarin: the server is on", "colour", shots / "running.png"));
    ASSERT_TRUE(click(c, *running, "Turn the server off"));
    EXPECT_TRUE(shows(c, *running, "Velquarin: the server is off", "grey", shots / "stopped.png"));
    ASSERT_TRUE(ends_cleanly(c, app));
  }
  c.set_worker(vq_test::WorkerSetup::missing());
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kIconShown)) << app.err();
  const auto running = running_menu(c, app);
  ASSERT_TRUE(running);
  EXPECT_TRUE(shows(c, *running, "Velquarin: the server is not running", "red", shots / "failed.png"));
  EXPECT_TRUE(ends_cleanly(c, app));

  const std::string images[] = {vq_test::read_file(shots / "running.png"), vq_test::read_file(shots / "stopped.png"),
                                vq_test::read_file(shots / "failed.png")};
  for (const char* name : {"running.png", "stopped.png", "failed.png"}) {
    EXPECT_EQ(png_size(shots / name), (std::pair<std::uint32_t, std::uint32_t>{32, 32})) << name;
  }
  EXPECT_TRUE(images[0] != images[1] && images[0] != images[2] && images[1] != images[2]);
}

}  // namespace
}  // namespace program_suite
