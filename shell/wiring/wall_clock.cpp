/*
 * Turns the system clock's time since the epoch into unsigned milliseconds, clamped at both ends
 * so it never wraps.
 */
#include "shell/wiring/wall_clock.hpp"

#include <limits>

namespace velquarin_desktop_lib::wiring {

std::uint64_t epoch_ms(std::chrono::system_clock::duration since_epoch) {
  using namespace std::chrono;
  if (since_epoch < system_clock::duration::zero()) return 0;
  const auto secs = duration_cast<seconds>(since_epoch);
  const auto rest_ms = duration_cast<milliseconds>(since_epoch - secs).count();
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(secs.count());
  // Rearranged from s * 1000 + rest_ms > kMax so the test itself cannot overflow; 1.5 s passes
  // with 1 and 500 and gives 1500.
  if (s > (kMax - static_cast<std::uint64_t>(rest_ms)) / 1000) return kMax;
  return s * 1000 + static_cast<std::uint64_t>(rest_ms);
}

std::uint64_t WallClock::now_ms() const { return epoch_ms(std::chrono::system_clock::now().time_since_epoch()); }

}  // namespace velquarin_desktop_lib::wiring
