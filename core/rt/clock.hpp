#pragma once

// The injectable monotonic clock. Code that waits for time takes a Clock so that tests can drive time by hand
// with a VirtualClock: 60 s windows and 15 s restarts then run without waiting.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/rt/deadline.hpp"
#include "core/rt/wait.hpp"

namespace desktop_core::rt {

class Clock {
 public:
  Clock();
  virtual ~Clock() = default;

  // A number no other clock of this process has: instants of two clocks are not comparable, so state measured
  // on one clock (a log throttle's window) starts afresh when another clock reads it.
  std::uint64_t identity() const { return identity_; }

  // The current instant; never goes backwards. Thread-safe.
  virtual Instant now() const = 0;

  // Suspends until `deadline` has been reached: ready then (at once when it has passed already, also for an
  // instant in the past); cancelled when the wait is cut first. kNever waits until cut. Cancellable through the
  // awaiting coroutine's cancellation slot like any Asio operation.
  virtual asio::awaitable<WaitStatus> sleep_until(Instant deadline) = 0;

  // sleep_until(now() + d), saturating.
  asio::awaitable<WaitStatus> sleep_for(Duration d);

 private:
  std::uint64_t identity_;
};

// The real monotonic clock (std::chrono::steady_clock with Asio timers). One shared instance for the process.
std::shared_ptr<Clock> steady_clock();

// A clock for tests: time moves only when the test advances it. Thread-safe.
class VirtualClock final : public Clock {
 public:
  // Starts at `start` (a fixed instant well away from both ends of the range by default).
  explicit VirtualClock(Instant start = Instant(std::chrono::hours(24)));
  ~VirtualClock() override;

  Instant now() const override;
  asio::awaitable<WaitStatus> sleep_until(Instant deadline) override;

  // Moves time forward by `d` (saturating) and wakes every sleeper whose instant is reached, in the order of their
  // instants (sleepers with the same instant in the order they went to sleep). The woken coroutines resume on
  // their executors afterwards, not inside this call; run the io_context to let them go on.
  void advance(Duration d);
  // Moves time to `to`; an instant not after now() changes nothing.
  void advance_to(Instant to);

  // The earliest instant a sleeper waits for, none when nobody sleeps. Lets a test step from wake-up to wake-up.
  std::optional<Instant> next_wake() const;
  // Number of suspended sleepers.
  std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace desktop_core::rt
