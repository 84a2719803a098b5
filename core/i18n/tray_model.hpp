#pragma once

// The tray model: a plain value of facts built afresh for each render (mode of the start, worker status, update
// state, language), which the tray texts turn into the menu and tooltip and the shell into its icon. The ids of
// the tray menu's items beside it. It lives with the texts that read it; the app's effects build it.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/i18n/tray_update_state.hpp"

namespace desktop_core::i18n {

enum class TrayMode : std::uint8_t { SafeMode = 0, FallbackUnreadable = 1, Normal = 2 };

// The worker status as the tray reads it.
enum class ServerStatus : std::uint8_t { running = 0, stopped = 1, failed = 2 };

struct TrayModel {
  std::string update_label;  // tray_update_menu_label of language and update, already translated
  std::string language;      // the UI language code of every lookup
  TrayUpdateState update;
  std::uint32_t active_sessions = 0;  // of the live worker; 0 without one
  bool updates_supported = false;
  ServerStatus server = ServerStatus::stopped;  // failed when this process has no worker
  TrayMode mode = TrayMode::Normal;
  bool worker_unavailable = false;  // this process has no worker at all
  friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

// A tray menu item's id; its text is the item's id in the shell's menu. Code 3 is not used.
enum class TrayItemId : std::uint8_t {
  status = 0,
  open = 1,
  toggle = 2,
  update = 4,
  download = 5,
  quit = 6,
  separator = 7,
  retry = 8,
  restart = 9,
  check_updates = 10,
  download_installer = 11,
  support = 12,
};

constexpr std::string_view id_text(TrayItemId id) {
  switch (id) {
    case TrayItemId::status: return "tray:status";
    case TrayItemId::open: return "tray:open";
    case TrayItemId::toggle: return "tray:toggle";
    case TrayItemId::update: return "tray:update";
    case TrayItemId::download: return "tray:download";
    case TrayItemId::quit: return "tray:quit";
    case TrayItemId::separator: return "tray:separator";
    case TrayItemId::retry: return "tray:retry";
    case TrayItemId::restart: return "tray:restart";
    case TrayItemId::check_updates: return "tray:check-updates";
    case TrayItemId::download_installer: return "tray:download-installer";
    case TrayItemId::support: return "tray:support";
  }
  return "tray:separator";
}

}  // namespace desktop_core::i18n
