#pragma once

// The tray over ayatana-appindicator. The indicator protocol has no tooltip and no double click: the indicator's
// title and the icon's accessible description carry the tooltip where the tray host shows one, and the menu's
// "tray:open" does what a double click would. The indicator takes icon files, not bytes: each image is written
// once under $XDG_RUNTIME_DIR. A made indicator counts as created, whether or not a tray host shows it. Loop's
// thread only.

#include <memory>
#include <string>
#include <vector>

#include "shell/platform/tray_backend.hpp"

namespace velquarin_desktop_lib::platform::gtk {

// `icon_dir`: where the images are written (made when missing).
std::unique_ptr<TrayBackend> indicator_tray(std::string icon_dir);

// What the indicator's menu holds, row by row: "<id>|<label>|<enabled 0 or 1>", "-" for a separator; empty for
// a tray that is not the indicator's or has no icon.
std::vector<std::string> indicator_menu_rows(TrayBackend& tray);

// The indicator icon's accessible description (the tooltip's text); empty for a tray that is not the indicator's
// or has no icon.
std::string indicator_icon_description(TrayBackend& tray);

// $XDG_RUNTIME_DIR (or the temporary folder) / "velquarin-tray-<pid>".
std::string default_icon_dir();

}  // namespace velquarin_desktop_lib::platform::gtk
