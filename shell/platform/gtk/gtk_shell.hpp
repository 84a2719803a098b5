#pragma once

// The desktop shell over GTK 3, WebKit2GTK 4.1 and the app indicator: the shell a person runs.

#include <optional>
#include <string>

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::platform::gtk {

// Builds the GTK shell; fails when no display can be opened. Call on the main thread.
ShellFactory factory();

// The WebKitGTK version the program links, "major.minor.micro". Needs no display; any thread.
std::optional<std::string> linked_engine_version();

}  // namespace velquarin_desktop_lib::platform::gtk
