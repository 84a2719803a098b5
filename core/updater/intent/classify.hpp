#pragma once

// How the start reads the update attempt recorded by an earlier process: still under way, installed, or ended
// without the new version.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/store/launch_state.hpp"

namespace desktop_core::updater::intent {

enum class AttemptClass : std::uint8_t {
  none,           // no attempt, or one already settled
  still_open,     // handed off less than 600000 ms ago to an installer that may still run
  installed,      // its target version is the running one
  not_applied,    // prepared, never handed off
  launch_failed,  // handed off, and the target version is not running
  unknown,        // handed off at a time later than now: the clock was set back, so nothing can be judged
};

inline constexpr std::uint64_t kOpenForMs = 600000;

// A hand-off time later than `now_ms` answers unknown, not launch_failed: a clock set back must not tell the
// user that an install failed.
inline AttemptClass classify_attempt(const std::optional<store::launch_state::InstallIntent>& attempt,
                                     std::string_view running_version, std::uint64_t now_ms) {
  using store::launch_state::IntentPhase;
  if (!attempt || attempt->state == IntentPhase::settled) return AttemptClass::none;
  if (attempt->to == running_version) return AttemptClass::installed;
  const bool handed_off = attempt->state == IntentPhase::handed_off;
  if (handed_off && attempt->handed_off_at) {
    const std::uint64_t at = *attempt->handed_off_at;
    if (at > now_ms) return AttemptClass::unknown;
    if (now_ms - at < kOpenForMs) return AttemptClass::still_open;
  }
  return handed_off ? AttemptClass::launch_failed : AttemptClass::not_applied;
}

}  // namespace desktop_core::updater::intent
