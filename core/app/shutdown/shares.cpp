/*
 * Does the arithmetic that divides the exit's remaining time between its steps, without state and
 * without reading a clock.
 */
#include "core/app/shutdown/shares.hpp"

#include <algorithm>
#include <chrono>

namespace desktop_core::app::shutdown {

using namespace std::chrono_literals;

std::optional<rt::Duration> time_left(rt::Instant now, rt::Instant deadline) {
  const rt::Duration left = rt::remaining(now, deadline);
  if (left <= rt::Duration::zero()) return std::nullopt;
  return left;
}

rt::Duration remaining(rt::Instant now, rt::Instant deadline) { return rt::remaining(now, deadline); }

rt::Duration bridges_share(rt::Duration left) {
  const rt::Duration less = left >= 3s ? left - rt::Duration(3s) : rt::Duration::zero();
  // 10 s left: max(7, 5) capped to 3 s. 4 s left: max(1, 2) = 2 s.
  const rt::Duration share = std::min<rt::Duration>(3s, std::max(less, left / 2));
  return share == rt::Duration::zero() ? left : share;
}

rt::Duration half_share(rt::Duration share) {
  const rt::Duration less = share >= 50ms ? share - rt::Duration(50ms) : rt::Duration::zero();
  // 200 ms gives max(150, 100) = 150 ms; 60 ms gives max(10, 30) = 30 ms.
  const rt::Duration half = std::max(less, share / 2);
  return half == rt::Duration::zero() ? share : half;
}

}  // namespace desktop_core::app::shutdown
