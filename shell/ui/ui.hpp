#pragma once

// The shell's UI for the core: the tray host with its click dispatcher, the UI port the core renders through (on the
// dashboard surface), the one-time app handle that lets the tray draw on the event loop, and the UI host, the
// adapter through which the core's wiring reaches the UI services (tray, notices, dialogs, second launches).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/app/effects/effects.hpp"
#include "core/app/windows/dialogs.hpp"
#include "core/notify/retention.hpp"
#include "core/util/service.hpp"
#include "shell/tray/host.hpp"
#include "shell/windows/surface.hpp"

namespace velquarin_desktop_lib::ui {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::ui";

// The core's UI port: the tray through the tray host, the dashboard through the surface. It is also where a tray
// double click and a notice's click open the dashboard. Thread-safe.
class UiPort final : public desktop_core::app::effects::UiPort,
                     public tray::DashboardOpener,
                     public desktop_core::notify::retention::ClickSink {
 public:
  UiPort(std::shared_ptr<tray::TrayHost> host, std::weak_ptr<windows::surface::WindowSurface> surface,
         std::function<void()> refresh_dashboard = {})
      : host_(std::move(host)), surface_(std::move(surface)), refresh_dashboard_(std::move(refresh_dashboard)) {}
  void render_tray(const desktop_core::i18n::TrayModel& model) override { host_->render(model); }
  void set_tray_tooltip(const desktop_core::i18n::TrayModel& model) { host_->set_tooltip(model); }
  // Tells a subscribed dashboard page to read the state again (the core changed what it shows).
  void refresh_dashboard() override {
    if (refresh_dashboard_) refresh_dashboard_();
  }
  // 0 status, 1 updates, 2 none.
  void open_dashboard(std::uint8_t reveal) override;
  void when_tray_shown(std::function<void(bool)> callback) { host_->when_shown(std::move(callback)); }

 private:
  std::shared_ptr<tray::TrayHost> host_;
  std::weak_ptr<windows::surface::WindowSurface> surface_;
  std::function<void()> refresh_dashboard_;
};

class Ui {
 public:
  Ui(std::shared_ptr<tray::TrayHost> host, std::shared_ptr<UiPort> port);

  // Once, from the event loop's setup hook: the tray host gets its renderer and draws the newest pending view. A
  // second handle is dropped with a WARN line.
  void attach_app(tray::AppHandle app);
  // The shell's exit: renders do nothing from now on.
  void teardown();

  const std::shared_ptr<tray::TrayHost>& host() const { return host_; }
  const std::shared_ptr<UiPort>& port() const { return port_; }
  const std::shared_ptr<tray::TrayClickDispatcher>& clicks() const { return clicks_; }

 private:
  std::mutex lock_;
  bool attached_ = false;  // guarded by lock_
  std::shared_ptr<tray::TrayHost> host_;
  std::shared_ptr<UiPort> port_;
  std::shared_ptr<tray::TrayClickDispatcher> clicks_ = std::make_shared<tray::TrayClickDispatcher>();
};

// The UI services as the core's wiring takes them. Thread-safe.
class UiHost {
 public:
  UiHost(std::shared_ptr<Ui> ui, std::weak_ptr<windows::surface::WindowSurface> surface,
         desktop_core::util::service::Service<desktop_core::app::effects::NoticeBackend> notices,
         desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs)
      : ui_(std::move(ui)), surface_(std::move(surface)), notices_(std::move(notices)), dialogs_(std::move(dialogs)) {}

  std::shared_ptr<UiPort> ui_port() const { return ui_->port(); }
  const desktop_core::util::service::Service<desktop_core::app::effects::NoticeBackend>& notices() const {
    return notices_;
  }
  const desktop_core::util::service::Service<desktop_core::app::windows::DialogPort>& dialogs() const {
    return dialogs_;
  }
  // The run's click handler; a later one replaces it.
  void attach_tray_handler(tray::ClickHandler handler) { ui_->clicks()->attach_handler(std::move(handler)); }
  void second_launch();
  // Runs callback(true) once the tray icon is shown (at once when it is).
  void when_tray_shown(std::function<void(bool)> callback) { ui_->host()->when_shown(std::move(callback)); }
  void mark_normal_start();
  void core_serves();
  void no_window_expected();

 private:
  std::shared_ptr<Ui> ui_;
  std::weak_ptr<windows::surface::WindowSurface> surface_;
  desktop_core::util::service::Service<desktop_core::app::effects::NoticeBackend> notices_;
  desktop_core::util::service::Service<desktop_core::app::windows::DialogPort> dialogs_;
};

}  // namespace velquarin_desktop_lib::ui
