#pragma once

// The tray's three icon images, 32 by 32 RGBA, rendered from resources/icons/ and compiled in.

#include <cstdint>
#include <span>

namespace velquarin_desktop_lib::tray::images {

std::span<const std::uint8_t> colour();
std::span<const std::uint8_t> grey();
std::span<const std::uint8_t> red();

}  // namespace velquarin_desktop_lib::tray::images
