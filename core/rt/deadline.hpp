#pragma once

// Deadlines are absolute steady-clock instants. All arithmetic saturates: adding to the far future stays at the
// far future (Instant::max(), "never"), so `now + huge_timeout` can never wrap into the past.

#include <chrono>
#include <cstdint>
#include <limits>

namespace desktop_core::rt {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A deadline that never passes.
inline constexpr Instant kNever = Instant::max();

// Converts any duration to the clock's, clamped to its range (no overflow on hours::max() and the like).
template <class Rep, class Period>
constexpr Duration saturating_duration(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, Duration::period>;
  const long double wide = std::chrono::duration_cast<Wide>(d).count();
  if (wide >= static_cast<long double>(Duration::max().count())) return Duration::max();
  if (wide <= static_cast<long double>(Duration::min().count())) return Duration::min();
  return std::chrono::duration_cast<Duration>(d);
}

// from + d, clamped to [Instant::min(), Instant::max()].
template <class Rep, class Period>
constexpr Instant saturating_add(Instant from, std::chrono::duration<Rep, Period> d) {
  const Duration::rep base = from.time_since_epoch().count();
  const Duration::rep step = saturating_duration(d).count();
  Duration::rep sum = 0;
  if (__builtin_add_overflow(base, step, &sum)) return step > 0 ? Instant::max() : Instant::min();
  return Instant(Duration(sum));
}

// The deadline `d` after `from`; kNever when it lies beyond the clock's range.
template <class Rep, class Period>
constexpr Instant deadline_after(Instant from, std::chrono::duration<Rep, Period> d) {
  return saturating_add(from, d);
}

// What is left until `deadline` at `now`: zero once it has passed, Duration::max() for kNever-like far deadlines
// whose distance does not fit.
constexpr Duration remaining(Instant now, Instant deadline) {
  if (deadline <= now) return Duration::zero();
  Duration::rep diff = 0;
  if (__builtin_sub_overflow(deadline.time_since_epoch().count(), now.time_since_epoch().count(), &diff))
    return Duration::max();
  return Duration(diff);
}

// The earlier of two deadlines.
constexpr Instant earlier(Instant a, Instant b) { return a < b ? a : b; }

}  // namespace desktop_core::rt
