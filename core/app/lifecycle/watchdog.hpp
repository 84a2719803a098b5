#pragma once

// The exit watchdog: a detached thread "shutdown-watchdog" that sleeps until a deadline and then ends the process.
// The deadline is 16 s after the thread starts; the first arm replaces it with the arm's time + 5 s. There is no
// way to stop it: once started it ends the process at its deadline unless the process has ended first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/app/lifecycle/once.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::app::lifecycle {

using namespace std::chrono_literals;

inline constexpr rt::Duration kWatchdogFirstDeadline = 16s;
inline constexpr rt::Duration kWatchdogArmBudget = 5s;
// How long ending the process waits for the log sinks to flush.
inline constexpr std::chrono::milliseconds kExitFlushBound{500};
inline constexpr const char* kWatchdogThreadName = "shutdown-watchdog";

// What the thread runs at the deadline: takes the exit code and ends the process. Stateless.
using ExitAction = void (*)(int code);

// Ends the process at once with `code`: first the flush hook (set_exit_flush) runs on a helper thread and is given
// at most kExitFlushBound, then std::_Exit. No exit handlers or static destructors run: they would run under live
// threads and could wait on the very lock or join that kept the exit from finishing.
[[noreturn]] void end_process(int code);

// Installs the hook that end_process runs to flush the log sinks (empty: nothing to flush); answers the one before.
// Thread-safe.
std::function<void()> set_exit_flush(std::function<void()> flush);

struct WatchdogOptions {
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
  // A timed wait on the condition until the deadline. A test with a virtual clock sets this false: the thread then
  // waits untimed and the test calls Watchdog::wake after moving the clock.
  bool timed_waits = true;
  ExitAction action = &end_process;
};

// Shared by the lifecycle and the watchdog thread. Thread-safe.
class Watchdog {
 public:
  // Builds the state (deadline = now + 16 s, now itself on overflow; unarmed) and starts the detached thread
  // running run(). Answers the thread-creation error; the state is released then.
  static std::expected<std::shared_ptr<Watchdog>, std::error_code> start(WatchdogOptions options = {});

  // The state alone, without a thread (for a starter that runs the thread itself, and for tests).
  static std::shared_ptr<Watchdog> create(WatchdogOptions options);

  // The first call moves the deadline to now + 5 s (earlier or later than before; now on overflow), wakes the
  // thread and answers true; every later call answers false and changes nothing.
  bool arm();

  // The thread's body: sleeps until the deadline (re-read at every wake-up), then calls `action` with 0. Returns
  // only when the action does.
  static void run(std::shared_ptr<Watchdog> state, ExitAction action);

  rt::Instant deadline() const;
  bool armed() const;
  // Makes the thread re-read the clock and the deadline. Real clocks never need it.
  void wake();
  // How often the thread has gone to sleep so far; lets a test know it re-read the time and slept again.
  std::uint64_t sleeps() const;

  explicit Watchdog(WatchdogOptions options);  // use create()/start()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  const WatchdogOptions options_;
  const rt::Duration budget_ = kWatchdogArmBudget;
  mutable std::mutex lock_;  // guards deadline_, armed_, sleeps_
  std::condition_variable wake_;
  rt::Instant deadline_;
  SetOnce<rt::Instant> armed_at_;
  std::uint64_t sleeps_ = 0;
};

// now + d, or now when the sum cannot be represented.
rt::Instant add_or_now(rt::Instant now, rt::Duration d);

}  // namespace desktop_core::app::lifecycle
