#pragma once

// The two guards every guarded page command passes first, and the app-wide window event hook that keeps the focus
// record and forgets a destroyed window's subscription.

#include <memory>
#include <optional>
#include <string>

#include "shell/platform/managed_state.hpp"
#include "shell/platform/shell.hpp"
#include "shell/windows/commands/window_commands.hpp"

namespace velquarin_desktop_lib::windows::commands {

// The calling web view as a command sees it: its label, its window's label and the app's managed state.
struct Caller {
  std::string webview;
  std::string window;
  std::shared_ptr<const platform::ManagedState> state;
};

// What an admitted command works with; both shared, so the command goes on with them after the locks are gone.
struct Admitted {
  std::shared_ptr<WindowCommands> commands;
  std::shared_ptr<CoreHost> host;
};

// Admits a call from the dashboard window's own web view while the core serves. A wrong label (of the web view, or
// of its window) is refused with a DEBUG line; missing WindowCommands or a core that does not serve yet quietly.
std::optional<Admitted> require_dashboard_window(const Caller& caller);
// require_dashboard_window, and the dashboard window holds the keyboard focus (its last focus event said so); no
// focus is refused with a DEBUG line.
std::optional<Admitted> require_focus(const Caller& caller);

// Registered once for the whole app, ahead of every other hook: a focus event sets the window's focus entry
// (creating it), a destroyed window loses its subscription, its kept notification and its focus entry. Every
// other event is left to the other hooks. Nothing happens without WindowCommands in the managed state.
void on_window_event(platform::WindowEvent& event);

}  // namespace velquarin_desktop_lib::windows::commands
