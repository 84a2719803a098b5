/*
 * Describes the dashboard window and brings it to the front, creating it only when the shell has
 * none under its label, so repeated calls keep to one window.
 */
#include "shell/dashboard_window.hpp"

namespace velquarin_desktop_lib::dashboard_window {

platform::WindowSpec window_spec() {
  platform::WindowSpec s;
  s.label = std::string(kLabel);
  s.path = "/dashboard.html";
  s.title = "Velquarin";
  s.width = 1040;
  s.height = 720;
  s.min_width = 760;
  s.min_height = 560;
  return s;
}

void open_or_show(platform::Shell& shell) {
  if (!shell.has_window(kLabel)) {
    shell.create_window(window_spec());
    return;
  }
  shell.show_window(kLabel);
  shell.focus_window(kLabel);
}

}  // namespace velquarin_desktop_lib::dashboard_window
