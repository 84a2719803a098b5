#pragma once

// The answer of the install flow's install, as the safe-mode tray logs it.

#include <cstdint>
#include <string_view>

namespace desktop_core::app::update_install {

enum class InstallOutcome : std::uint8_t {
  started = 0,
  not_ready = 1,
  declined = 2,
  busy = 3,
  held = 4,
  changed = 5,
  failed = 6,
};

constexpr std::string_view outcome_name(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::started: return "started";
    case InstallOutcome::not_ready: return "not_ready";
    case InstallOutcome::declined: return "declined";
    case InstallOutcome::busy: return "busy";
    case InstallOutcome::held: return "held";
    case InstallOutcome::changed: return "changed";
    case InstallOutcome::failed: return "failed";
  }
  return "failed";
}

}  // namespace desktop_core::app::update_install
