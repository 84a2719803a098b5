#pragma once

// Safe mode's context over the start context that the shell wiring reads: its runtime, clock, data directory,
// UI port, notices and updater.

#include <cstdint>
#include <functional>
#include <memory>

#include "shell/safe_mode/safe_mode.hpp"
#include "shell/wiring/wire_core.hpp"

namespace velquarin_desktop_lib::safe_mode {

// `exit_request` is the install flow's exit adapter (request kind 4 when the tray never came up);
// `set_tray_click_handler` is the shell handle's, through which safe mode's tray clicks reach its own handler.
std::shared_ptr<const SafeModeContext> safe_mode_context(const wiring::WiringContext& wiring,
                                                         std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                                         std::function<void(std::uint8_t)> exit_request,
                                                         std::function<void(TrayClickHandler)> set_tray_click_handler);

// The tray model of the safe-mode tray: SafeMode, or FallbackUnreadable with an unreadable fallback profile.
desktop_core::i18n::TrayModel safe_mode_tray_model(const SafeModeState& state, bool updates_supported);

}  // namespace velquarin_desktop_lib::safe_mode
