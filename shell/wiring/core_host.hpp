#pragma once

// The shell's handle to the running app: the operations that the dashboard's page commands, the dashboard window
// surface and the post-start task call, each over the assembled core. Operations whose window logic this build
// does not have answer their absent form (state "null", a refused setting or link, no usage, no update).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/assembly/assemble.hpp"
#include "core/rt/clock.hpp"
#include "core/store/config_store.hpp"

namespace velquarin_desktop_lib::wiring {

namespace asio = boost::asio;

// Shared (std::shared_ptr) by the start context's host slots, the windows and the post-start task. Thread-safe:
// every operation may be called from the event loop's thread or a runtime thread; none blocks.
class CoreHost {
 public:
  explicit CoreHost(std::shared_ptr<desktop_core::app::assembly::AssembledCore> core);

  // 1. The dashboard state as JSON text; "null" when it cannot be built.
  std::string state_text() const;
  // 2. Stores a dashboard setting; true when stored.
  asio::awaitable<bool> set_setting(std::string key, std::string value) const;
  // 3-5. The worker for the dashboard; true when the request was taken.
  asio::awaitable<bool> start_server() const;
  asio::awaitable<bool> stop_server() const;
  asio::awaitable<bool> restart_server() const;
  // 6. Opens a link the dashboard rules admit; true when opened.
  asio::awaitable<bool> open_link(std::string url) const;
  // 7. The speech usage document, or none.
  asio::awaitable<std::optional<std::string>> speech_usage() const;
  // 8-9. The updater's check and install; true when the request was taken.
  asio::awaitable<bool> check_for_updates() const;
  asio::awaitable<bool> install_update() const;
  // 10. The diagnostics text with the worker status.
  std::string diagnostics_text() const;
  // 11. True when the app is closing.
  bool closing() const;
  // 12. False when an opener ran less than the interval before (the first always runs).
  bool opener_interval(desktop_core::rt::Instant now, desktop_core::rt::Duration interval) const;
  // 13. One flag of the app's window state.
  void surface_flag(std::uint8_t flag, bool value) const;
  std::optional<bool> surface_flag_value(std::uint8_t flag) const;
  // 14. Starts an app task unless the app is closing; false when closing.
  bool surface_task(asio::awaitable<void> task) const;
  // 15. The dashboard intro dialog; a failure counts as answered.
  asio::awaitable<void> intro_dialog() const;
  // 16. True only when config.json holds dashboardIntroShownV1 = true.
  bool intro_shown() const;
  // 17. The stored theme (system when absent or unknown).
  desktop_core::store::config_store::Theme theme() const;
  // 18. The windows' strings for the stored UI language.
  std::string window_strings() const;
  // 19. The app's step after the start was handed over.
  asio::awaitable<void> post_start_step() const;

  const desktop_core::app::App& app() const { return core_->app; }
  const std::shared_ptr<desktop_core::app::assembly::AssembledCore>& core() const { return core_; }

 private:
  struct WindowState;
  std::shared_ptr<desktop_core::app::assembly::AssembledCore> core_;
  std::shared_ptr<WindowState> window_;
};

}  // namespace velquarin_desktop_lib::wiring
