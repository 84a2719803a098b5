#pragma once

// The installer launcher on this machine: starts the program directly (posix_spawn, never a shell) with the
// argument text as its one argument and the program's directory as its working directory. The program must pass
// the path rule (an absolute path of plain names ending in ".exe"); anything else starts nothing and is Other.

#include <expected>
#include <filesystem>
#include <string>

#include "core/updater/launch_port.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

class SpawnLauncher final : public desktop_core::updater::Launcher {
 public:
  // Nothing waits for the started program; it is reaped by nobody but the system once this process ends. A
  // missing program (or directory on its path) is NotFound, a refused one AccessDenied, every other failure Other.
  std::expected<void, desktop_core::updater::LaunchRefusal> launch(const std::filesystem::path& program,
                                                                   const std::string& arguments) const override;
};

}  // namespace velquarin_desktop_lib::platform::linux_ports
