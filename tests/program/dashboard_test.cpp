// What a user sees of the dashboard: the window the first start opens by itself, its close button that keeps the
// program in the tray, a later start that stays there, and the page, read as a screen reader reads it, showing the
// real state in English and handing its server commands to the core.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/program/images.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

using testing::HasSubstr;

// The page's texts for a running server that no browser extension has reached yet, in English.
const std::vector<std::string> kRunningPage = {
    "Velquarin", "Server status", "Waiting for the browser extension",
    "Closing this window keeps Velquarin running in the system tray."};
// The status card's details, collapsed until the user opens them.
constexpr const char* kDetails = "Connection details";
constexpr const char* kServerRunning = "Server running";
constexpr const char* kRestart = "Restart server";
// The notice of the first close, and its one button.
constexpr const char* kTrayNotice =
    "Velquarin keeps running in the system tray. You can open this window again from the tray icon.";
constexpr const char* kHideToTray = "Hide to tray";
constexpr std::string_view kIntroStored = "\"dashboardIntroShownV1\": true";

vq_test::LaunchOptions with_accessibility() {
  vq_test::LaunchOptions options;
  options.accessibility = true;
  return options;
}

TEST(Dashboard, TheFirstStartOpensItAndItsCloseButtonKeepsTheProgramRunningInTheTray) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  ASSERT_TRUE(c.start_window_manager()) << c.setup_error();
  vq_test::ProgramRun& app = c.launch(with_accessibility());
  ASSERT_TRUE(app.wait_for(kPainted)) << app.err();
  ASSERT_TRUE(vq_test::eventually([&] { return dashboard_shown(c); })) << testing::PrintToString(c.windows());

  // The first close tells, once, that the program goes on in the tray; its answer hides the window.
  ASSERT_TRUE(c.close_window(kDashboardTitle));
  const auto notice = c.read_accessible(app, {.until = {kTrayNotice}, .press = {kHideToTray}});
  EXPECT_TRUE(notice.done) << notice.err << notice.tree;
  EXPECT_TRUE(vq_test::eventually([&] { return !dashboard_shown(c); })) << testing::PrintToString(c.windows());
  EXPECT_TRUE(app.running()) << app.err();
  const auto intro_stored = [&] { return vq_test::read_file(c.config_path()).find(kIntroStored) != std::string::npos; };
  EXPECT_TRUE(vq_test::eventually(intro_stored)) << vq_test::read_file(c.config_path());

  // A second launch brings it back, and the page is the running one.
  EXPECT_TRUE(hands_over_a_second_launch(c, app));
  EXPECT_TRUE(vq_test::eventually([&] { return dashboard_shown(c); })) << testing::PrintToString(c.windows());
  const auto page = c.read_accessible(app, {.until = kRunningPage});
  EXPECT_TRUE(page.done) << page.err << page.tree;

  // Closed again it hides at once: the notice was shown.
  ASSERT_TRUE(c.close_window(kDashboardTitle));
  EXPECT_TRUE(vq_test::eventually([&] { return !dashboard_shown(c); })) << testing::PrintToString(c.windows());
  EXPECT_TRUE(app.running()) << app.err();
  EXPECT_EQ(app.count(kPainted), 1u) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
}

TEST(Dashboard, ALaterStartStaysInTheTrayUntilASecondLaunchOpensIt) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  {
    vq_test::ProgramRun& first = c.launch();
    ASSERT_TRUE(first.wait_for(kPainted)) << first.err();
    ASSERT_TRUE(ends_cleanly(c, first));
  }
  // The first start's window counts as the intro: it is stored at the exit.
  ASSERT_THAT(vq_test::read_file(c.config_path()), HasSubstr(std::string(kIntroStored)));

  vq_test::ProgramRun& later = c.launch();
  ASSERT_TRUE(later.wait_for(kHello)) << later.err();
  // A window that a later start opened would show before the second launch is handed over, which needs the core
  // serving too; the second launch is what opens it.
  EXPECT_FALSE(dashboard_shown(c)) << testing::PrintToString(c.windows());
  EXPECT_EQ(later.count(kPainted), 0u) << later.err();
  // Nor does it keep a web engine process for a window that does not come; the window the second launch opens
  // gets its own.
  EXPECT_TRUE(vq_test::eventually([&] { return web_engine_processes(c).empty(); }, kNoWindowBound))
      << testing::PrintToString(web_engine_processes(c));
  EXPECT_TRUE(hands_over_a_second_launch(c, later));
  EXPECT_TRUE(later.wait_for(kPainted)) << later.err();
  EXPECT_TRUE(vq_test::eventually([&] { return dashboard_shown(c); })) << testing::PrintToString(c.windows());
  EXPECT_TRUE(ends_cleanly(c, later));
}

TEST(Dashboard, ThePageShowsTheRunningServerAndRestartsItOnRequest) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  // The window manager gives the window focus, which a restart from the page asks for.
  ASSERT_TRUE(c.start_window_manager()) << c.setup_error();
  vq_test::ProgramRun& app = c.launch(with_accessibility());
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();

  // The page renders the state the core answers, in the state's English strings.
  const auto page = c.read_accessible(app, {.until = kRunningPage, .press = {kDetails}});
  ASSERT_TRUE(page.done) << page.err << page.tree;
  const auto details = c.read_accessible(app, {.until = {kServerRunning}, .press = {kRestart}});
  ASSERT_TRUE(details.done) << details.err << details.tree;

  // The restart reaches the core: the worker is stopped and started again, and the page shows it running.
  EXPECT_TRUE(vq_test::eventually([&] { return app.count(kHello) == 2; })) << app.err();
  EXPECT_TRUE(vq_test::eventually([&] { return worker_starts(c) == 2; })) << vq_test::read_file(c.worker_record());
  const auto after = c.read_accessible(app, {.until = {kServerRunning, kRestart}});
  EXPECT_TRUE(after.done) << after.err << after.tree << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
}

// The window as a desktop shows it: its icon is the drawn mark at every size of the app icon (the images a window
// manager or a task bar draws; copies stay in the screenshots folder), and its class is the one the installed
// desktop entry names, so that the desktop ties the window to the entry.
TEST(Dashboard, TheWindowCarriesTheDrawnMarkAndTheClassOfTheDesktopEntry) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kPainted)) << app.err();
  ASSERT_TRUE(vq_test::eventually([&] { return dashboard_shown(c); })) << testing::PrintToString(c.windows());

  const std::filesystem::path shots = std::filesystem::path(VQ_PROGRAM_SCREENSHOTS) / "window-icon";
  const std::vector<std::string> sizes = c.window_icon(kDashboardTitle, shots);
  EXPECT_THAT(sizes, testing::ElementsAre("16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128",
                                          "256x256"));
  for (const std::string& size : sizes) {
    EXPECT_TRUE(same_pixels(shots / (size + ".png"),
                            std::filesystem::path(VQ_ICON_DIR) / "hicolor" / size / "apps/velquarin.png"))
        << size;
  }
  const auto window_class = c.window_class(kDashboardTitle);
  ASSERT_TRUE(window_class);
  EXPECT_EQ(window_class->first, "velquarin");
  EXPECT_EQ(window_class->second, "Velquarin");
  EXPECT_TRUE(ends_cleanly(c, app));
}

}  // namespace
}  // namespace program_suite
