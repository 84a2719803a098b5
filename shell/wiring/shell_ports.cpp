#include "shell/wiring/shell_ports.hpp"

#include <string>

#include "core/log/log.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {

namespace fx = desktop_core::app::effects;

bool ShellSlot::post(std::function<void(platform::Shell&)> fn) const {
  platform::Shell* shell = shell_.load();
  if (!shell) return false;
  return shell->post([shell, fn = std::move(fn)] { fn(*shell); });
}

std::string_view tray_status_text(const desktop_core::ui::TrayModel& model) {
  switch (model.worker_status) {
    case 0: return "running";
    case 1: return "stopped";
    default: return "error";
  }
}

void TrayPresence::on_created(std::function<void(bool)> callback) {
  if (!callback) return;
  {
    std::lock_guard guard(lock_);
    if (!created_) {
      waiting_.push_back(Waiter{std::move(callback), false});
      return;
    }
  }
  callback(true);
}

void TrayPresence::attempted(bool created) {
  std::vector<std::function<void(bool)>> due;
  {
    std::lock_guard guard(lock_);
    if (created_) return;
    if (created) {
      created_ = true;
      for (Waiter& waiter : waiting_) due.push_back(std::move(waiter.callback));
      waiting_.clear();
    } else {
      for (Waiter& waiter : waiting_) {
        if (!std::exchange(waiter.told_failure, true)) due.push_back(waiter.callback);
      }
    }
  }
  for (auto& callback : due) callback(created);
}

platform::TrayModel shell_tray(const desktop_core::ui::TrayModel& model) {
  platform::TrayModel tray;
  if (model.mode != 2) {
    tray.tooltip = "Velquarin: safe mode";
    tray.icon_state = 3;
    tray.items.push_back({"tray:check-updates", "Check for updates", true, false});
    tray.items.push_back({"tray:retry", "Try again", true, false});
    tray.items.push_back({"", "", true, true});
    tray.items.push_back({"tray:quit", "Quit", true, false});
    return tray;
  }
  tray.tooltip = "Velquarin: the server is " + std::string(tray_status_text(model));
  tray.icon_state = model.worker_status <= 2 ? model.worker_status : 2;
  if (model.attention != 0) tray.icon_state = 3;
  tray.items.push_back({"tray:open", "Dashboard", true, false});
  tray.items.push_back({"", "", true, true});
  tray.items.push_back({"tray:quit", "Quit", true, false});
  return tray;
}

void ShellUiPort::render_tray(const desktop_core::ui::TrayModel& model) {
  const bool posted = shell_->post([tray = shell_tray(model), presence = presence_](platform::Shell& shell) {
    const bool created = shell.set_tray(tray);
    if (!created) VQ_WARN(kLogTarget, "the tray icon could not be created; the next render tries again");
    presence->attempted(created);
  });
  if (!posted) VQ_DEBUG(kLogTarget, "a tray render without an event loop; dropped");
}

void LoggedNotices::show(const fx::NoticeRequest& request, std::string_view language) {
  const fx::NoticeKeys keys = fx::notice_keys(request);
  VQ_INFO(kLogTarget, "a notice is shown", {"body", std::string(keys.body)}, {"language", std::string(language)});
}

}  // namespace velquarin_desktop_lib::wiring
