/*
 * Lets any thread reach a shell that exists only while the event loop runs. Setting the shell
 * copies its ports into the slot and then publishes the pointer; clearing withdraws the pointer
 * first, then drops the ports and tells the listeners. Posts go through the atomic pointer, while
 * the lock guards the rest.
 */
#include "shell/wiring/shell_ports.hpp"

#include <string>

namespace velquarin_desktop_lib::wiring {

void ShellSlot::set(platform::Shell* shell) {
  {
    std::lock_guard guard(lock_);
    loop_thread_ = std::this_thread::get_id();
    presenter_ = shell ? shell->toast_presenter() : nullptr;
    clipboard_ = shell ? shell->clipboard() : nullptr;
    engine_version_ = shell ? shell->engine_version() : std::nullopt;
  }
  // Published last, so a job posted through the pointer finds the ports already filled.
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
    // The listeners are moved out under the lock and run after it is released, so one that calls
    // back into the slot can't deadlock.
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
  // Before set() the stored id is the default one, which matches no running thread.
  return loop_thread_ == std::this_thread::get_id();
}

void ShellSlot::when_gone(const std::shared_ptr<GoneListener>& gone) const {
  {
    std::lock_guard guard(lock_);
    // Tested under the lock that clear() takes to swap the list, so a listener is either queued in
    // time or run below, never lost between.
    if (!gone_) {
      std::erase_if(listeners_, [](const std::weak_ptr<GoneListener>& weak) { return weak.expired(); });
      listeners_.push_back(gone);
      return;
    }
  }
  if (gone && *gone) (*gone)();
}

bool SlotToastPresenter::show(std::string_view app_id, const platform::linux_ports::notify::Toast& toast,
                              platform::linux_ports::notify::ToastHandler outcome) {
  const auto presenter = shell_->toast_presenter();
  return presenter && presenter->show(app_id, toast, std::move(outcome));
}

}  // namespace velquarin_desktop_lib::wiring
