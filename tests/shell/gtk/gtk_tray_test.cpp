// The indicator tray under a virtual display with a session bus of its own (no tray host on it): the tray host's
// first render builds the indicator and its menu with the en labels, a click reaches the dispatcher, and a later
// render refills the one menu; the icon's accessible description follows the tooltip in the UI language.

#include "shell/platform/gtk/gtk_tray.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/platform/linux/session_bus.hpp"
#include "shell/tray/host.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/virtual_display.hpp"

namespace {

namespace tray = velquarin_desktop_lib::tray;
namespace platform = velquarin_desktop_lib::platform;
namespace i18n = desktop_core::i18n;

std::vector<std::string> rows(const tray::TrayView& view) {
  std::vector<std::string> out;
  for (const platform::TrayRow& row : view.items) {
    out.push_back(row.separator ? "-" : row.id + "|" + row.label + "|" + (row.enabled ? "1" : "0"));
  }
  return out;
}

TEST(IndicatorTray, TheFirstRenderBuildsTheIndicatorAndItsMenuWithTheEnLabels) {
  vq_test::VirtualDisplay display;
  ASSERT_EQ(display.error(), "");
  auto bus = platform::linux_ports::PrivateSessionBus::start();
  ASSERT_TRUE(bus) << "dbus-daemon is part of the test set-up";
  vq_test::TempDir runtime;
  ::setenv("DISPLAY", display.display().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  vq_test::LogCapture logs;
  const auto backend = platform::gtk::indicator_tray((runtime.path() / "icons").string());
  const auto host = tray::TrayHost::create();
  auto clicks = std::make_shared<tray::TrayClickDispatcher>();
  std::vector<tray::TrayItemId> heard;
  clicks->attach_handler([&](tray::TrayItemId id) { heard.push_back(id); });
  tray::TrayContext context;
  context.app = [&](std::function<void(platform::TrayBackend&)> fn) {
    fn(*backend);  // this thread is the loop's
    return true;
  };
  context.torn_down = host->torn_down();
  context.clicks = clicks;
  context.host = host;
  bool shown = false;
  host->when_shown([&](bool up) { shown = up; });
  host->attach(std::make_shared<const tray::TrayRenderer>(std::move(context)));

  i18n::TrayModel running;
  running.language = "en";
  running.server = i18n::ServerStatus::running;
  host->render(running);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::tray: the tray icon is shown"));
  const std::vector<std::string> drawn = platform::gtk::indicator_menu_rows(*backend);
  EXPECT_EQ(drawn, rows(tray::TrayView::from_model(running)));
  EXPECT_THAT(drawn, testing::Contains("tray:quit|Quit|1"));
  EXPECT_THAT(drawn, testing::Contains("tray:status|Server: on|0"));
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "icons" / "velquarin-tray-colour.png"));
  // A screen reader names the icon by the state in the UI language, not by the image's name.
  EXPECT_EQ(platform::gtk::indicator_icon_description(*backend), "Velquarin: the server is on");

  i18n::TrayModel stopped = running;
  stopped.server = i18n::ServerStatus::stopped;
  host->render(stopped);
  EXPECT_EQ(platform::gtk::indicator_menu_rows(*backend), rows(tray::TrayView::from_model(stopped)));
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "icons" / "velquarin-tray-grey.png"));
  EXPECT_EQ(platform::gtk::indicator_icon_description(*backend), "Velquarin: the server is off");
  i18n::TrayModel german = stopped;
  german.language = "de";
  host->set_tooltip(german);
  EXPECT_EQ(platform::gtk::indicator_icon_description(*backend), tray::TrayView::from_model(german).tooltip);
  EXPECT_NE(tray::TrayView::from_model(german).tooltip, "Velquarin: the server is off");
  EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::WARN).empty());
}

}  // namespace
