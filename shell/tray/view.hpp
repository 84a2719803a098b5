#pragma once

// The tray as the shell draws it, built from the core's model on the caller's thread, and the icon images.

#include <cstdint>
#include <optional>
#include <span>

#include "core/i18n/tray_model.hpp"
#include "shell/platform/tray_backend.hpp"

namespace velquarin_desktop_lib::tray {

struct TrayView {
  platform::TrayMenu items;
  std::string tooltip;
  std::uint64_t seq = 0;
  std::uint8_t icon_state = 0;  // 0 to 3

  // The visible menu entries of the tray texts, the tooltip, seq 0, and the icon state: red (3) for either safe
  // mode or no worker, the colour icon (0) while an update downloads or is ready, else by the server: running 2,
  // stopped 1, failed 3.
  static TrayView from_model(const desktop_core::i18n::TrayModel& model);
};

// The compiled-in PNG of an icon state: colour for 0 and 2, grey for 1, red for 3.
std::span<const std::uint8_t> icon_png(std::uint8_t icon_state);
// Reads the PNG's header: a 32 by 32 8-bit RGBA image, named as the state's; none otherwise.
std::optional<platform::TrayImage> decode_icon(std::uint8_t icon_state);

}  // namespace velquarin_desktop_lib::tray
