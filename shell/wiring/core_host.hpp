#pragma once

// The shell's handle to the running core: the core's window operations, one per action, in the order the page
// commands, the dashboard surface and the wiring know them. It only forwards, to the core's window state.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app/windows/window_state.hpp"
#include "core/json/value.hpp"
#include "core/store/config_store.hpp"

namespace velquarin_desktop_lib::wiring {

namespace asio = boost::asio;
namespace win = desktop_core::app::windows;

// Shared (std::shared_ptr) by the start context's host slots, the windows and the wiring's task. Thread-safe;
// the operations marked "at once" never block, the others answer through an awaitable run on the runtime.
class CoreHost {
 public:
  explicit CoreHost(std::shared_ptr<win::WindowState> state) : state_(std::move(state)) {}
  // Virtual so that the page commands' tests can stand in for the core.
  virtual ~CoreHost() = default;

  // 1. The dashboard state document's JSON text, or the text null (at once).
  virtual std::string dashboard_state_text() const { return state_->dashboard_state_text(); }
  // 2. Stores a dashboard setting.
  virtual asio::awaitable<win::SettingOutcome> set_setting(desktop_core::json::Value key,
                                                           desktop_core::json::Value value) const {
    return state_->set_setting(std::move(key), std::move(value));
  }
  // 3-5. The worker from the dashboard.
  virtual asio::awaitable<win::ServerOutcome> start_server() const { return state_->start_server(); }
  virtual asio::awaitable<win::ServerOutcome> stop_server() const { return state_->stop_server(); }
  virtual asio::awaitable<win::ServerOutcome> restart_server() const { return state_->restart_server(); }
  // 6. A link the page asks for (any JSON value).
  virtual asio::awaitable<win::CommandOutcome> open_dashboard_link(desktop_core::json::Value link) const {
    return state_->open_dashboard_link(std::move(link));
  }
  // 7. The speech usage.
  virtual asio::awaitable<win::UsageAnswer> fetch_stt_usage() const { return state_->fetch_stt_usage(); }
  // 8-9. The updater's check and install.
  virtual asio::awaitable<win::CommandOutcome> check_for_updates() const { return state_->check_for_updates(); }
  virtual asio::awaitable<win::CommandOutcome> install_update() const { return state_->install_update(); }
  // 10. The diagnostics text with what the shell tells about itself (at once).
  virtual std::string diagnostics_text(const win::ShellFacts& shell) const {
    return state_->diagnostics_text(shell);
  }
  // 11. Whether the exit is under way (at once).
  virtual bool is_closing() const { return state_->is_closing(); }
  // 12. The dashboard opener interval (at once).
  virtual bool check_opener_interval() const { return state_->check_opener_interval(); }
  // 13. The dashboard was shown (at once).
  virtual void dashboard_shown() const { state_->dashboard_shown(); }
  // 14. After the dashboard was hidden on a close request.
  virtual asio::awaitable<void> after_hide() const { return state_->after_hide(); }
  // 15. The dashboard's close button.
  virtual asio::awaitable<win::CloseAnswer> close_requested() const { return state_->close_requested(); }
  // 16. Whether the tray notice was shown before (at once).
  virtual bool intro_shown() const { return state_->intro_shown(); }
  // 17. The stored theme (at once).
  virtual desktop_core::store::config_store::Theme theme() const { return state_->theme(); }
  // 18. The UI language code (at once).
  virtual std::string ui_language() const { return state_->ui_language(); }
  // 19. The start-at-login sync, once the core serves.
  virtual asio::awaitable<void> sync_login_item() const { return state_->sync_login_item(); }

 private:
  std::shared_ptr<win::WindowState> state_;
};

}  // namespace velquarin_desktop_lib::wiring
