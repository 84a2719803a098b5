#pragma once

// An X server of its own for a test that runs the real program, on a display number it picks itself
// (-displayfd), so that tests never collide. Empty display() when there is no Xvfb on the machine.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vq_test {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();  // ends the server and reaps it
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The whole environment of the real program in a test on `display`: its home, a private runtime folder and the
// data roots (roaming/, local/) under `home`, and the leak suppressions of the desktop libraries.
std::map<std::string, std::string> program_env(const std::filesystem::path& home, const std::string& display,
                                               std::string_view lsan_suppressions);

}  // namespace vq_test
