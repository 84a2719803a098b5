#pragma once

// A per-call-site log throttle for warnings that outside input can cause: a flood writes one line a minute, and
// the next line written tells in its field `suppressed` how many were held back since the last one.
//
//   VQ_WARN_THROTTLED(*clock, kLogTarget, "tts-token-request dropped: bad frame", {"path", path});
//
// Each statement owns one static throttle, shared by every caller of that statement.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::bridge {

inline constexpr rt::Duration kLogThrottleWindow = std::chrono::seconds(60);

// Thread-safe; its lock is held only for the short check and update, never while a line is written.
class LogThrottle {
 public:
  // An admitted line: while it lives the call site counts as writing (other callers are held back); its
  // destruction finishes the line, which starts the next window then. So an early return or a panic between the
  // admission and the line still finishes it. Move-only.
  class Admission {
   public:
    Admission(Admission&& other) noexcept
        : throttle_(std::exchange(other.throttle_, nullptr)), clock_(other.clock_), suppressed_(other.suppressed_) {}
    Admission& operator=(Admission&&) = delete;
    Admission(const Admission&) = delete;
    ~Admission() {
      if (throttle_) throttle_->finish(clock_->now());
    }
    // Lines held back since the last written one.
    std::uint64_t suppressed() const { return suppressed_; }

   private:
    friend class LogThrottle;
    Admission(LogThrottle* throttle, const rt::Clock* clock, std::uint64_t suppressed)
        : throttle_(throttle), clock_(clock), suppressed_(suppressed) {}
    LogThrottle* throttle_;
    const rt::Clock* clock_;
    std::uint64_t suppressed_;
  };

  constexpr LogThrottle() = default;
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Admits a line when none of this site is being written and none was, or the last finished at least 60 whole
  // seconds ago; otherwise counts it as held back (saturating) and answers none. `clock` must outlive the
  // admission. The window is measured on one clock: another clock (the program has one; each test its own)
  // starts the site afresh, with nothing held back.
  std::optional<Admission> admit(const rt::Clock& clock) {
    const rt::Instant now = clock.now();
    const std::uint64_t identity = clock.identity();
    // A flood is held back without the lock: one clock read and two atomic loads and an add per line.
    if (identity == clock_identity_.load(std::memory_order_acquire) &&
        now.time_since_epoch().count() < closed_until_.load(std::memory_order_acquire)) {
      hold_back();
      return std::nullopt;
    }
    std::lock_guard guard(lock_);
    if (clock_identity_.load(std::memory_order_relaxed) != identity) {
      clock_identity_.store(identity, std::memory_order_release);
      last_.reset();
      suppressed_.store(0, std::memory_order_relaxed);
    }
    if (emitting_ || (last_ && now - *last_ < kLogThrottleWindow)) {
      hold_back();
      return std::nullopt;
    }
    emitting_ = true;
    closed_until_.store(kClosed, std::memory_order_release);
    return Admission(this, &clock, suppressed_.exchange(0, std::memory_order_relaxed));
  }

 private:
  using Ticks = rt::Duration::rep;
  static constexpr Ticks kClosed = std::numeric_limits<Ticks>::max();

  void finish(rt::Instant now) {
    std::lock_guard guard(lock_);
    last_ = now;
    emitting_ = false;
    closed_until_.store(rt::saturating_add(now, kLogThrottleWindow).time_since_epoch().count(),
                        std::memory_order_release);
  }
  void hold_back() {
    std::uint64_t held = suppressed_.load(std::memory_order_relaxed);
    while (held != std::numeric_limits<std::uint64_t>::max() &&
           !suppressed_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
    }
  }

  std::mutex lock_;
  std::optional<rt::Instant> last_;  // when the last admitted line finished; guarded by lock_
  bool emitting_ = false;            // guarded by lock_
  std::atomic<std::uint64_t> suppressed_{0};
  // The clock the window is measured on; written under lock_.
  std::atomic<std::uint64_t> clock_identity_{0};
  // Before it no line is admitted (a line being written: the largest instant); the lock's checks decide after it.
  std::atomic<Ticks> closed_until_{std::numeric_limits<Ticks>::min()};
};

}  // namespace desktop_core::bridge

// VQ_LOG_THROTTLED(level, clock, target, message, fields...): VQ_LOG through the statement's own throttle, read on
// `clock` (an rt::Clock); an admitted line gets the field suppressed after its own fields.
#define VQ_LOG_THROTTLED(level, clock, target, message, ...)                                              \
  do {                                                                                                    \
    static ::desktop_core::bridge::LogThrottle vq_log_throttle;                                           \
    if (auto vq_admitted = vq_log_throttle.admit(clock)) {                                                \
      VQ_LOG(level, target, message __VA_OPT__(, ) __VA_ARGS__, {"suppressed", vq_admitted->suppressed()}); \
    }                                                                                                     \
  } while (false)

#define VQ_WARN_THROTTLED(clock, target, message, ...) \
  VQ_LOG_THROTTLED(::desktop_core::log::Level::WARN, clock, target, message __VA_OPT__(, ) __VA_ARGS__)
