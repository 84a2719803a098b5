#pragma once

// The platform versions the diagnostics show: the operating system's version and the web view runtime's. Reading
// them may wait for a child process (the version probe bounds its own run), so a read runs on the blocking pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/import_env/checks.hpp"

namespace velquarin_desktop_lib::windows::commands {

// The operating system's version as the version probe reads it.
using OsVersion = import_env::OsVersion;

// The operating system version probe: the three numbers, or none when they cannot be read. Blocks.
using OsVersionProbe = std::function<std::optional<OsVersion>()>;
// The web view runtime's version text, or none. May block.
using EngineVersionReader = std::function<std::optional<std::string>()>;

// A probe that never reads a version (import_env::os_version is the program's).
std::optional<OsVersion> no_os_version();

// "10.0.26100": the three numbers in decimal joined by dots.
std::string os_version_text(const OsVersion& version);

struct PlatformVersions {
  std::optional<std::string> os;
  std::optional<std::string> webview;
  friend bool operator==(const PlatformVersions&, const PlatformVersions&) = default;
};

// Asks the probe and the reader on each read; holds nothing. Thread-safe when they are. An empty function counts
// as one that answers none.
class PlatformVersionsProvider {
 public:
  PlatformVersionsProvider(OsVersionProbe os, EngineVersionReader webview)
      : os_(std::move(os)), webview_(std::move(webview)) {}
  PlatformVersions read() const;

 private:
  OsVersionProbe os_;
  EngineVersionReader webview_;
};

}  // namespace velquarin_desktop_lib::windows::commands
