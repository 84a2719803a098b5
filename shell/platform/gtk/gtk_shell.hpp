#pragma once

// The desktop shell over GTK 3, WebKit2GTK 4.1 and the app indicator: the shell a person runs.

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::platform::gtk {

// Builds the GTK shell; fails when no display can be opened. Call on the main thread.
ShellFactory factory();

}  // namespace velquarin_desktop_lib::platform::gtk
