/*
 * Describes the dashboard window and opens it: create passes the spec to the shell, and the spec
 * carries admits_navigation as the window's navigation filter.
 */
#include "shell/windows/builder.hpp"

#include <string>

#include "shell/windows/page_adapter.hpp"

namespace velquarin_desktop_lib::windows::builder {

bool admits_navigation(std::string_view url) {
  const std::string_view origin = platform::kAppOrigin;
  // The exact length leaves no room for extras: "/dashboard.html?x" after the origin is two bytes
  // too long. Checked first, it also keeps the index at origin.size() in range.
  return url.size() == origin.size() + 1 + kPage.size() && url.starts_with(origin) && url[origin.size()] == '/' &&
         url.ends_with(kPage);
}

platform::WindowSpec dashboard_spec() {
  platform::WindowSpec spec;
  spec.label = std::string(kLabel);
  spec.path = "/" + std::string(kPage);
  spec.title = std::string(kTitle);
  spec.width = kWidth;
  spec.height = kHeight;
  spec.min_width = kMinWidth;
  spec.min_height = kMinHeight;
  spec.visible = false;
  spec.init_scripts = {std::string(kPageAdapterScript)};
  spec.admits_navigation = admits_navigation;
  return spec;
}

bool create(platform::Shell& shell) {
  if (!shell.create_window(dashboard_spec())) return false;
  return shell.show_window(kLabel);
}

}  // namespace velquarin_desktop_lib::windows::builder
