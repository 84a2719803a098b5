#pragma once

// An X server of its own for a test that shows windows, on a display number the server picks itself
// (-displayfd), so that tests in parallel never share one. A server that ends or hangs before it reports, or whose
// display socket turns out to be another server's, is stopped and started again.
// A test asserts that display() is not empty: the machine's setup installs Xvfb, so a missing server is a fault.

#include <string>

#include <sys/types.h>

namespace vq_test {

class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();  // ends the server and reaps it
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":<n>", or empty when no server could be started (error() says why).
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

 private:
  // One start; answers whether the server serves a display that is its own.
  bool try_start();
  void stop();

  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace vq_test
