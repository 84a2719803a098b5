#pragma once

#include <chrono>
#include <thread>

namespace vq_test {

// How long a test waits for something that happens by itself (a job's end, a child's exit or output) before it
// calls the test broken. Only a fault reaches it; a passing test never waits that long, so it can be generous
// enough for a loaded machine and a sanitizer build.
inline constexpr std::chrono::seconds kPatience{60};

// Asks `done` until it holds or `bound` has passed, for a condition that another thread or process makes true
// without an event to wait on (a status read across threads, a window of a running loop); answers done(). The
// pause only spaces the checks out: the condition, never the pause, is what the test waits for.
template <class Done>
bool eventually(Done done, std::chrono::milliseconds bound = kPatience) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vq_test
