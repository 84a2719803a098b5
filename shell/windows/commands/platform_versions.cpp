/*
 * Reads the two versions one after the other on the calling thread; each stays none on its own, so
 * a failed system probe does not cost the web view's version.
 */
#include "shell/windows/commands/platform_versions.hpp"

#include <fmt/format.h>

namespace velquarin_desktop_lib::windows::commands {

std::optional<OsVersion> no_os_version() { return std::nullopt; }

std::string os_version_text(const OsVersion& version) {
  return fmt::format("{}.{}.{}", version.major, version.minor, version.build);
}

PlatformVersions PlatformVersionsProvider::read() const {
  PlatformVersions versions;
  if (os_) {
    if (const auto os = os_()) versions.os = os_version_text(*os);
  }
  if (webview_) versions.webview = webview_();
  return versions;
}

}  // namespace velquarin_desktop_lib::windows::commands
