/*
 * Joins the tray, the dashboard surface and the event loop. Ui::attach_app gives the tray host its
 * renderer and Ui::teardown ends its drawing, while UiPort and UiHost forward calls to a surface
 * they hold weakly, so calls made once it is gone have no effect.
 */
#include "shell/ui/ui.hpp"

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::ui {

namespace sf = windows::surface;

void UiPort::open_dashboard(std::uint8_t reveal) {
  const auto surface = surface_.lock();
  if (!surface) {
    VQ_DEBUG(kLogTarget, "a click without a dashboard surface; dropped", {"reveal", reveal});
    return;
  }
  surface->open_dashboard(reveal == 0 ? sf::Reveal::status : reveal == 1 ? sf::Reveal::updates : sf::Reveal::none);
}

Ui::Ui(std::shared_ptr<tray::TrayHost> host, std::shared_ptr<UiPort> port)
    : host_(std::move(host)), port_(std::move(port)) {}

void Ui::attach_app(tray::AppHandle app) {
  {
    std::lock_guard guard(lock_);
    // The flag is claimed under the lock, so of two racing callers only one goes on to build a
    // context.
    if (attached_) {
      VQ_WARN(kLogTarget, "the app handle was given to the UI twice; the first one stays");
      return;
    }
    attached_ = true;
  }
  tray::TrayContext context;
  context.app = std::move(app);
  context.torn_down = host_->torn_down();
  context.clicks = clicks_;
  // Held weakly in the context: the host owns the renderer, which owns the context, so a strong
  // pointer would form a cycle.
  context.host = host_;
  context.ui = port_;
  host_->attach(std::make_shared<const tray::TrayRenderer>(std::move(context)));
}

void Ui::teardown() {
  // The host goes first, so drawing has stopped before the handler is replaced by an empty one,
  // which dispatch_click treats as none.
  host_->teardown();
  // The run's handler holds the core; dropping it here ends the hold the dispatcher would keep to the process's end.
  clicks_->attach_handler({});
}

void UiHost::second_launch() {
  VQ_INFO(kLogTarget, "a second launch was handed to this instance");
  if (const auto surface = surface_.lock()) surface->show_for_second_launch();
}

void UiHost::mark_normal_start() {
  if (const auto surface = surface_.lock()) surface->mark_normal_start();
}

void UiHost::core_serves() {
  if (const auto surface = surface_.lock()) surface->core_serves();
}

void UiHost::no_window_expected() {
  if (const auto surface = surface_.lock()) surface->no_window_expected();
}

}  // namespace velquarin_desktop_lib::ui
