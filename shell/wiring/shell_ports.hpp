#pragma once

// The shell's side of the ports the core renders through, as far as this build has them: the tray drawn through
// the desktop shell's event loop, notices written to the log, and the dialog port the core carries unread.

#include <atomic>
#include <memory>
#include <string_view>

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

// Draws the tray with its status line and tooltip; the dashboard refresh has no page state to push in this build.
class ShellUiPort final : public desktop_core::app::effects::UiPort {
 public:
  explicit ShellUiPort(std::shared_ptr<const ShellSlot> shell) : shell_(std::move(shell)) {}
  void render_tray(const desktop_core::ui::TrayModel& model) override;
  void refresh_dashboard() override {}

 private:
  std::shared_ptr<const ShellSlot> shell_;
};

// The tray model's status text ("running", "stopped", "error").
std::string_view tray_status_text(const desktop_core::ui::TrayModel& model);

// Logs each notice at INFO; this build has no notification service.
class LoggedNotices final : public desktop_core::app::effects::NoticeBackend {
 public:
  void show(const desktop_core::app::effects::NoticeRequest& request, std::string_view language) override;
};

class ShellDialogs final : public desktop_core::app::assembly::DialogPort {};

}  // namespace velquarin_desktop_lib::wiring
