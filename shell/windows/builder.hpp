#pragma once

// The window builder of the dashboard: the window "dashboard" showing the app's "dashboard.html", with the page
// adapter as its main frame's initialisation script and no way to any other page.

#include <string_view>

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::windows::builder {

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::windows::builder";

inline constexpr std::string_view kLabel = "dashboard";
inline constexpr std::string_view kPage = "dashboard.html";
inline constexpr std::string_view kTitle = "Velquarin";
inline constexpr int kWidth = 640;
inline constexpr int kHeight = 780;
inline constexpr int kMinWidth = 480;
inline constexpr int kMinHeight = 620;

// The one URL the dashboard window may show: the app origin's "/dashboard.html", with no query, fragment or
// anything else after the path.
bool admits_navigation(std::string_view url);

// The dashboard window's attributes; made hidden, since create shows it.
platform::WindowSpec dashboard_spec();

// Builds the window and shows it, on the loop's thread; false when either fails.
bool create(platform::Shell& shell);

}  // namespace velquarin_desktop_lib::windows::builder
