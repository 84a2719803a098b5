#pragma once

// The installer launcher on this machine: starts the program directly (posix_spawn, never a shell) with the
// argument text as its one argument and the program's directory as its working directory. The program must pass
// the path rule (an absolute path of plain names ending in ".exe"); anything else starts nothing.

#include <cstdint>
#include <string>

namespace velquarin_desktop_lib::platform::linux_ports {

enum class LaunchAnswer : std::uint8_t { started, not_found, denied, failed };

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual LaunchAnswer launch(const std::string& program, const std::string& arguments) const = 0;
};

class SpawnLauncher final : public Launcher {
 public:
  // Nothing waits for the started program; it is reaped by nobody but the system once this process ends.
  LaunchAnswer launch(const std::string& program, const std::string& arguments) const override;
};

}  // namespace velquarin_desktop_lib::platform::linux_ports
