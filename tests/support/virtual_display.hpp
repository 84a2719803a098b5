#pragma once

// An X server of its own for a test that runs the real program, on a display number it picks itself
// (-displayfd), so that tests never collide. Empty display() when there is no Xvfb on the machine.

#include <string>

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

}  // namespace vq_test
