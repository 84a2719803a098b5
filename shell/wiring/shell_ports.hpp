#pragma once

// The shell's side of the ports the core renders through, as far as this build has them: the tray drawn through
// the desktop shell's event loop, notices written to the log, and the dialog port the core carries unread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/app/assembly/ports.hpp"
#include "core/app/effects/effects.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::wiring {

// The shell handle the ports post to: empty until the setup hook sets it, gone once the loop ends.
class ShellSlot {
 public:
  // Main thread, once the shell exists.
  void set(platform::Shell* shell) { shell_.store(shell); }
  // The loop's end: later posts are dropped.
  void clear() { shell_.store(nullptr); }
  // Posts `fn` to the event loop; false (and nothing runs) without a shell.
  bool post(std::function<void(platform::Shell&)> fn) const;

 private:
  std::atomic<platform::Shell*> shell_{nullptr};
};

// Whether the tray has been created, and who waits for it. Thread-safe; the callbacks run outside its lock.
class TrayPresence {
 public:
  // Runs `callback(true)` at once when the tray exists, else once a creation succeeds. A waiting callback also
  // hears the first creation that fails (false), once, and keeps waiting for one that succeeds.
  void on_created(std::function<void(bool created)> callback);
  // A creation attempt's result: runs the waiting callbacks (see on_created).
  void attempted(bool created);

 private:
  struct Waiter {
    std::function<void(bool)> callback;
    bool told_failure = false;
  };
  std::mutex lock_;
  bool created_ = false;        // guarded by lock_
  std::vector<Waiter> waiting_;  // guarded by lock_
};

// Draws the tray in the model's language (the safe-mode tray for a model of either safe mode); the dashboard
// refresh has no page state to push in this build.
class ShellUiPort final : public desktop_core::app::effects::UiPort {
 public:
  explicit ShellUiPort(std::shared_ptr<const ShellSlot> shell) : shell_(std::move(shell)) {}
  void render_tray(const desktop_core::ui::TrayModel& model) override;
  void refresh_dashboard() override {}
  // The shell handle's tray-created registration (see TrayPresence::on_created).
  void on_tray_created(std::function<void(bool created)> callback) { presence_->on_created(std::move(callback)); }

 private:
  std::shared_ptr<const ShellSlot> shell_;
  std::shared_ptr<TrayPresence> presence_ = std::make_shared<TrayPresence>();
};

// The shell's tray for a model: the visible menu entries of the tray texts (with their item ids), the tooltip, and
// the icon state.
platform::TrayModel shell_tray(const desktop_core::ui::TrayModel& model);

// Logs each notice at INFO; this build has no notification service.
class LoggedNotices final : public desktop_core::app::effects::NoticeBackend {
 public:
  void show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) override;
};

class ShellDialogs final : public desktop_core::app::assembly::DialogPort {};

}  // namespace velquarin_desktop_lib::wiring
