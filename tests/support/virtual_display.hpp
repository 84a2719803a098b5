#pragma once

// An X server of its own for a test that shows windows, on a display number the server picks itself
// (-displayfd), so that tests in parallel never share one. A server that ends or hangs before it reports, or whose
// display socket turns out to be another server's, is stopped and started again.
// A test asserts that display() is not empty: the machine's setup installs Xvfb, so a missing server is a fault.

#include <functional>
#include <string>

#include <sys/types.h>

namespace vq_test {

class VirtualDisplay {
 public:
  // `enter`, when given, runs in the server's process before it becomes the server (system calls only, it runs
  // after a fork): a fixture puts the server into namespaces of its own with it. False ends that start.
  explicit VirtualDisplay(std::function<bool()> enter = {});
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

  std::function<bool()> enter_;
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

}  // namespace vq_test
