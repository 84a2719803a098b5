#pragma once

// The tray menu's item ids as the shell's menu events carry them.

#include <optional>
#include <string_view>

#include "core/i18n/tray_model.hpp"

namespace velquarin_desktop_lib::tray {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::tray";

using TrayItemId = desktop_core::i18n::TrayItemId;

// The item of a menu event's id text, compared whole and case-sensitively. "tray:status", "tray:separator" and
// every other text give none: status lines and separators never click.
std::optional<TrayItemId> parse_item_id(std::string_view text);

}  // namespace velquarin_desktop_lib::tray
