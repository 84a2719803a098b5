#pragma once

// The tray model: a plain value built afresh for each render, turned by the shell into menu items, tooltip and
// icon. The icon is red when mode is not 2 or attention is not 0.

#include <cstdint>
#include <string>

#include "core/i18n/tray_update_state.hpp"

namespace desktop_core::ui {

struct TrayModel {
  std::string update_label;  // already translated
  std::string language;      // the user's language code
  i18n::TrayUpdateState update;
  std::uint32_t active_sessions = 0;
  bool updates_supported = false;
  std::uint8_t worker_status = 1;  // 0 running, 1 stopped, 2 error
  std::uint8_t mode = 2;           // 2 the normal core; 0 safe mode; 1 an unreadable fallback profile
  std::uint8_t attention = 0;      // 2 when no worker is built in this process
  friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

}  // namespace desktop_core::ui
