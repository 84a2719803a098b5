#include "shell/wiring/shell_ports.hpp"

#include <string>

#include "core/i18n/tray_texts.hpp"
#include "core/log/log.hpp"
#include "shell/wiring/wall_clock.hpp"

namespace velquarin_desktop_lib::wiring {

namespace fx = desktop_core::app::effects;

void ShellSlot::set(platform::Shell* shell) {
  {
    std::lock_guard guard(lock_);
    loop_thread_ = std::this_thread::get_id();
    presenter_ = shell ? shell->toast_presenter() : nullptr;
    clipboard_ = shell ? shell->clipboard() : nullptr;
    engine_version_ = shell ? shell->engine_version() : std::nullopt;
  }
  shell_.store(shell);
}

void ShellSlot::clear() {
  shell_.store(nullptr);
  std::vector<std::weak_ptr<GoneListener>> due;
  {
    std::lock_guard guard(lock_);
    gone_ = true;
    presenter_.reset();
    clipboard_.reset();
    due.swap(listeners_);
  }
  for (const auto& weak : due) {
    if (const auto gone = weak.lock(); gone && *gone) (*gone)();
  }
}

std::shared_ptr<platform::linux_ports::notify::ToastPresenter> ShellSlot::toast_presenter() const {
  std::lock_guard guard(lock_);
  return presenter_;
}

std::shared_ptr<clipboard::ClipboardAccess> ShellSlot::clipboard() const {
  std::lock_guard guard(lock_);
  return clipboard_;
}

std::optional<std::string> ShellSlot::engine_version() const {
  std::lock_guard guard(lock_);
  return engine_version_;
}

bool ShellSlot::post(std::function<void(platform::Shell&)> fn) const {
  platform::Shell* shell = shell_.load();
  if (!shell) return false;
  return shell->post([shell, fn = std::move(fn)] { fn(*shell); });
}

bool ShellSlot::on_loop_thread() const {
  std::lock_guard guard(lock_);
  return loop_thread_ == std::this_thread::get_id();
}

void ShellSlot::when_gone(const std::shared_ptr<GoneListener>& gone) const {
  {
    std::lock_guard guard(lock_);
    if (!gone_) {
      std::erase_if(listeners_, [](const std::weak_ptr<GoneListener>& weak) { return weak.expired(); });
      listeners_.push_back(gone);
      return;
    }
  }
  if (gone && *gone) (*gone)();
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
  using desktop_core::ui::ServerStatus;
  using desktop_core::ui::TrayItemId;
  platform::TrayModel tray;
  for (const desktop_core::i18n::TrayMenuEntry& entry : desktop_core::i18n::tray_menu_items(model)) {
    if (!entry.visible) continue;
    if (entry.id == TrayItemId::separator) {
      tray.items.push_back({"", "", true, true});
    } else {
      tray.items.push_back({std::string(desktop_core::ui::id_text(entry.id)), entry.label, entry.enabled, false});
    }
  }
  tray.tooltip = desktop_core::i18n::tray_tooltip(model);
  // The icon: red for the two safe modes and a process without a worker, else by the server's state.
  if (model.mode != desktop_core::ui::TrayMode::Normal || model.worker_unavailable) {
    tray.icon_state = 3;
  } else {
    tray.icon_state = model.server == ServerStatus::running ? 0 : model.server == ServerStatus::stopped ? 1 : 2;
  }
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

bool SlotToastPresenter::show(std::string_view app_id, const platform::linux_ports::notify::Toast& toast,
                              platform::linux_ports::notify::ToastHandler outcome) {
  const auto presenter = shell_->toast_presenter();
  return presenter && presenter->show(app_id, toast, std::move(outcome));
}

void DashboardClicks::open_dashboard(std::uint8_t reveal) {
  namespace sf = windows::surface;
  const auto surface = surface_.lock();
  if (!surface) {
    VQ_DEBUG(kLogTarget, "a notice click without a dashboard surface; dropped", {"reveal", reveal});
    return;
  }
  surface->open_dashboard(reveal == 1 ? sf::Reveal::updates : sf::Reveal::status);
}

}  // namespace velquarin_desktop_lib::wiring
