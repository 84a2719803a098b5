#pragma once

// What the start needs of the Electron build clean-up: one pass, run on its own thread.

namespace desktop_core::app::electron_cleanup::run {

class PassRunner {
 public:
  virtual ~PassRunner() = default;
  // Runs one clean-up pass to its end; blocks on file I/O.
  virtual void run_pass() = 0;
};

}  // namespace desktop_core::app::electron_cleanup::run
