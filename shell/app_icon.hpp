#pragma once

// The program's mark as the desktop shows it: its name in the icon theme (the installed hicolor icons and the
// desktop entry use it) and the images it is drawn at, compiled in from resources/icons/velquarin.svg, so that
// the window has its icon whether or not the app is installed.

#include <cstdint>
#include <span>
#include <string_view>

namespace velquarin_desktop_lib::app_icon {

inline constexpr std::string_view kIconName = "velquarin";
// The window's class (the second part of WM_CLASS) and program name, which the desktop entry's StartupWMClass
// names, so that a desktop ties the window to the installed entry.
inline constexpr std::string_view kWindowClass = "Velquarin";
inline constexpr std::string_view kProgramName = "velquarin";

// One rendering of the mark: a square PNG, 8-bit RGBA, of `size` pixels a side.
struct Image {
  std::uint32_t size;
  std::span<const std::uint8_t> png;
};

// Every size of the hicolor set, smallest first.
std::span<const Image> images();

}  // namespace velquarin_desktop_lib::app_icon
