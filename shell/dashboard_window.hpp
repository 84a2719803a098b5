#pragma once

// The dashboard window as the start opens it and a second launch shows it. Loop's thread only.

#include <string_view>

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::dashboard_window {

inline constexpr std::string_view kLabel = "dashboard";

platform::WindowSpec window_spec();

// Creates the window when it is not there, otherwise shows and focuses it.
void open_or_show(platform::Shell& shell);

}  // namespace velquarin_desktop_lib::dashboard_window
