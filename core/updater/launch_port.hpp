#pragma once

// The other ports the installer backend needs from the shell beside the file system: the launcher that starts an
// installer, the elevation of this process, and the launch gate of the install that asks for the start.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/updater/fs_port.hpp"

namespace desktop_core::updater {

// Why the launcher did not start a program.
enum class LaunchRefusal : std::uint8_t {
  NotFound,      // the system reports the file or its path as not found
  AccessDenied,  // the system refused access
  Other,         // anything else, a path the launcher refuses before asking the system among them
};

// "NotFound", "AccessDenied", "Other": the texts of the log field `kind`.
constexpr std::string_view display(LaunchRefusal refusal) {
  switch (refusal) {
    case LaunchRefusal::NotFound: return "NotFound";
    case LaunchRefusal::AccessDenied: return "AccessDenied";
    case LaunchRefusal::Other: return "Other";
  }
  return "Other";
}

// Starts a program with one argument text and the program's directory as its working directory, and returns
// without waiting for it. Stateless; may be called from any thread.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, LaunchRefusal> launch(const std::filesystem::path& program,
                                                    const std::string& arguments) const = 0;
};

// Whether this process runs elevated (with the system's highest rights), or the error of reading it.
class ElevationPort {
 public:
  virtual ~ElevationPort() = default;
  virtual IoResult<bool> is_elevated() const = 0;
};

// The launch gate of one install: an installer starts only once the gate was committed, and an install that was
// cut closes it first, so exactly one of the two happens. Thread-safe.
class LaunchGate {
 public:
  virtual ~LaunchGate() = default;
  // Moves an open gate to committed and answers true; a committed or closed gate answers false.
  virtual bool commit_gate() = 0;
};

}  // namespace desktop_core::updater
