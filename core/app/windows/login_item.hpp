#pragma once

// Start at login as the core sees it: the shell's port for the login item of this executable, which the dashboard's
// autoStart setting and the start-up sync keep in line with the stored setting.

#include <cstdint>
#include <memory>
#include <string_view>

namespace desktop_core::app::windows {

// Shared; any thread. Both operations may block (they read the install record and write the entry), so the core
// calls them on the blocking pool.
enum class LoginItemAnswer : std::uint8_t { not_this_process = 0, failed = 1, done = 2 };
// "not_this_process", "failed", "done".
std::string_view display(LoginItemAnswer answer);

class LoginItemPort {
 public:
  virtual ~LoginItemPort() = default;
  // Whether this executable is the installed app and so may have a login item (a refusal is logged once).
  virtual bool available() = 0;
  // Brings the login item to `enabled`.
  virtual LoginItemAnswer set(bool enabled) = 0;
  // No login item in this build: not available, and a set is not this process's.
  static std::shared_ptr<LoginItemPort> null_object();
};

}  // namespace desktop_core::app::windows
