#pragma once

#include <string_view>

namespace velquarin_desktop_lib::windows {

// The page adapter, the script that gives the dashboard page `window.vq` (desktop/src/page-adapter.js with the
// link build settings put in at build time). The dashboard window's builder injects it as the main frame's
// initialisation script, after the shell's page IPC bootstrap, which defines the IPC object it needs; without that
// object the script does nothing.
extern const std::string_view kPageAdapterScript;

}  // namespace velquarin_desktop_lib::windows
