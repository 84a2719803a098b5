#pragma once

// The result of every install request: the admission's refusals, the end code of an install and the answers
// of the dashboard's and the tray's installs, which log it by its name.

#include <cstdint>
#include <string_view>

namespace desktop_core::app::update_install {

enum class InstallResult : std::uint8_t {
  started = 0,
  not_ready = 1,
  declined = 2,
  busy = 3,
  held = 4,
  changed = 5,
  failed = 6,
};

constexpr std::string_view result_name(InstallResult result) {
  switch (result) {
    case InstallResult::started: return "started";
    case InstallResult::not_ready: return "not_ready";
    case InstallResult::declined: return "declined";
    case InstallResult::busy: return "busy";
    case InstallResult::held: return "held";
    case InstallResult::changed: return "changed";
    case InstallResult::failed: return "failed";
  }
  return "failed";
}

}  // namespace desktop_core::app::update_install
