// The shell's UI over the headless shell: the app handle given once, the tray drawn through the shell's loop once
// the handle is there, clicks reaching the run's handler through the UI host, the teardown, and the UI host's lines.

#include "shell/ui/ui.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/platform/headless/headless_shell.hpp"
#include "shell/wiring/shell_ports.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ui = velquarin_desktop_lib::ui;
namespace tray = velquarin_desktop_lib::tray;
namespace platform = velquarin_desktop_lib::platform;
namespace wiring = velquarin_desktop_lib::wiring;
using testing::ElementsAre;

class UiTest : public testing::Test {
 protected:
  // The slot must hold the shell before a test uses app(), because the handle's posts go through
  // the slot. The body runs after the members below are built, so both pointers are set by then.
  UiTest() { slot->set(shell.get()); }

  // The app handle the setup hook gives the UI: a post to the shell's loop with its tray.
  tray::AppHandle app() const {
    // The closure takes its own copy of the slot pointer, and the inner one owns fn, because the
    // work runs later, when run_posted() drains the loop. The result of the post is passed on to
    // the caller.
    return [slot = slot](std::function<void(platform::TrayBackend&)> fn) {
      return slot->post([fn = std::move(fn)](platform::Shell& held) { fn(held.tray_backend()); });
    };
  }
  desktop_core::i18n::TrayModel model(desktop_core::i18n::ServerStatus server) const {
    desktop_core::i18n::TrayModel m;
    m.server = server;
    return m;
  }

  vq_test::LogCapture logs;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      std::make_shared<platform::headless::HeadlessShell>(platform::AppConfig{});
  std::shared_ptr<wiring::ShellSlot> slot = std::make_shared<wiring::ShellSlot>();
  std::shared_ptr<tray::TrayHost> host = tray::TrayHost::create();
  // The weak pointer is empty, so these tests run without a window surface.
  std::shared_ptr<ui::UiPort> port = std::make_shared<ui::UiPort>(host, std::weak_ptr<velquarin_desktop_lib::windows::surface::WindowSurface>());
  std::shared_ptr<ui::Ui> the_ui = std::make_shared<ui::Ui>(host, port);
  ui::UiHost ui_host{the_ui, {}, nullptr, nullptr};
};

TEST_F(UiTest, TheFirstAppHandleDrawsTheNewestPendingTrayAndASecondIsDropped) {
  using desktop_core::i18n::ServerStatus;
  std::vector<bool> shown;
  ui_host.when_tray_shown([&](bool up) { shown.push_back(up); });
  // Two models arrive while no handle exists. The pending one is replaced, not queued: stopped
  // gives way to running, which is why one post and the image "colour" follow.
  port->render_tray(model(ServerStatus::stopped));
  port->render_tray(model(ServerStatus::running));
  EXPECT_EQ(shell->run_posted(), 0u);  // nothing reaches the loop before the handle

  the_ui->attach_app(app());
  the_ui->attach_app(app());
  EXPECT_TRUE(logs.contains(
      "WARN velquarin_desktop_lib::ui: the app handle was given to the UI twice; the first one stays"));
  // Two renders and two attaches still end in a single post, which creates the icon and reports it
  // as shown once.
  EXPECT_EQ(shell->run_posted(), 1u);
  const auto icon = shell->tray_backend().icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->image, "colour");
  EXPECT_EQ(shell->tray_backend().creations(), 1u);
  EXPECT_THAT(shown, ElementsAre(true));

  // The icon exists now, so the new model is drawn on it: the image turns "grey" while creations()
  // stays at 1.
  port->set_tray_tooltip(model(ServerStatus::stopped));
  port->render_tray(model(ServerStatus::stopped));
  shell->run_posted();
  EXPECT_EQ(shell->tray_backend().icon()->image, "grey");
  EXPECT_EQ(shell->tray_backend().creations(), 1u);
}

TEST_F(UiTest, ClicksReachTheHandlerAttachedThroughTheUiHostAndNothingDrawsAfterTheTeardown) {
  the_ui->attach_app(app());
  port->render_tray(model(desktop_core::i18n::ServerStatus::running));
  shell->run_posted();
  std::vector<tray::TrayItemId> clicks;
  // The backend accepts this click though no handler is attached. It is logged and not kept for
  // later, so the quit item is absent from clicks below.
  ASSERT_TRUE(shell->tray_backend().click("tray:quit"));
  EXPECT_TRUE(logs.contains("DEBUG velquarin_desktop_lib::tray: a tray click before the dispatcher was attached"));
  ui_host.attach_tray_handler([&](tray::TrayItemId item) { clicks.push_back(item); });
  shell->tray_backend().click("tray:open");
  // A click on the status entry adds nothing, so open stays the sole item in clicks.
  shell->tray_backend().click("tray:status");
  EXPECT_THAT(clicks, ElementsAre(tray::TrayItemId::open));

  // A render after the teardown posts nothing, so the icon keeps the "colour" of the running model
  // instead of turning "grey".
  the_ui->teardown();
  port->render_tray(model(desktop_core::i18n::ServerStatus::stopped));
  EXPECT_EQ(shell->run_posted(), 0u);
  EXPECT_EQ(shell->tray_backend().icon()->image, "colour");
}

TEST_F(UiTest, ASecondLaunchIsLoggedWithoutASurface) {
  // None of the three calls has a surface to act on. They must return normally, and the launch
  // still leaves its line.
  ui_host.second_launch();
  ui_host.mark_normal_start();
  ui_host.core_serves();
  EXPECT_TRUE(logs.contains("INFO velquarin_desktop_lib::ui: a second launch was handed to this instance"));
}

}  // namespace
