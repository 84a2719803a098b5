/*
 * Counts lines per reason in windows that open with an admitted line, not at fixed clock times.
 */
#include "core/bridge/relay/denial_throttle.hpp"

#include <limits>

namespace desktop_core::bridge::relay {

DenialAdmission DenialThrottle::admit(std::string_view reason, const rt::Clock& clock) {
  std::lock_guard guard(lock_);
  const rt::Instant now = clock.now();
  auto found = entries_.find(reason);
  if (found != entries_.end()) {
    Entry& entry = found->second;
    // The first test sends a clock reading before the start to a new window; the difference alone
    // would be negative and pass as inside.
    if (now >= entry.start && now - entry.start < window_) {
      if (entry.admitted < per_window_) {
        ++entry.admitted;
        return DenialAdmission{true, 0};
      }
      if (entry.suppressed != std::numeric_limits<std::uint64_t>::max()) ++entry.suppressed;
      return DenialAdmission{false, 0};
    }
    // Saved before the reset: five lines at three per window leave 2 to report.
    const std::uint64_t held_back = entry.suppressed;
    entry = Entry{1, 0, now};
    return DenialAdmission{true, held_back};
  }
  entries_.emplace(std::string(reason), Entry{1, 0, now});
  return DenialAdmission{true, 0};
}

}  // namespace desktop_core::bridge::relay
