/*
 * Admission goes through a fixed chain: the two labels, the WindowCommands in the managed state,
 * then the core host from its core link, and the first miss ends it with none. require_focus runs
 * that chain before it looks at the focus record. on_window_event writes that record, so a window
 * without a focus event so far is refused.
 */
#include "shell/windows/commands/guards.hpp"

#include "core/log/log.hpp"

namespace velquarin_desktop_lib::windows::commands {

std::optional<Admitted> require_dashboard_window(const Caller& caller) {
  if (caller.webview != kDashboardLabel || caller.window != kDashboardLabel) {
    VQ_DEBUG(kLogTarget, "a dashboard command from another window was refused");
    return std::nullopt;
  }
  auto commands = caller.state ? caller.state->get<WindowCommands>() : nullptr;
  if (!commands) return std::nullopt;
  auto host = commands->core_link()->core_host();
  if (!host) return std::nullopt;
  return Admitted{std::move(commands), std::move(host)};
}

std::optional<Admitted> require_focus(const Caller& caller) {
  auto admitted = require_dashboard_window(caller);
  if (!admitted) return std::nullopt;
  // The record is keyed by window label; the web view's label serves as well, since both were just
  // found equal to kDashboardLabel.
  if (admitted->commands->focus().focused(caller.webview)) return admitted;
  VQ_DEBUG(kLogTarget, "a dashboard command without the window's focus was refused");
  return std::nullopt;
}

void on_window_event(platform::WindowEvent& event) {
  using Kind = platform::WindowEvent::Kind;
  if (event.kind == Kind::close_requested) return;
  auto commands = event.state ? event.state->get<WindowCommands>() : nullptr;
  if (!commands) return;
  switch (event.kind) {
    case Kind::focused: commands->focus().set(event.window, true); break;
    case Kind::unfocused: commands->focus().set(event.window, false); break;
    case Kind::destroyed:
      commands->subscriptions()->unsubscribe(event.window);
      commands->focus().remove(event.window);
      break;
    case Kind::close_requested: break;
  }
}

}  // namespace velquarin_desktop_lib::windows::commands
