#pragma once

// The time rules of the exit: what is left of a deadline and each step's share of it.

#include <optional>

#include "core/rt/deadline.hpp"

namespace desktop_core::app::shutdown {

// The time until `deadline`, or none when it is reached or passed (zero counts as none).
std::optional<rt::Duration> time_left(rt::Instant now, rt::Instant deadline);
// The time until `deadline`, zero when it is reached or passed.
rt::Duration remaining(rt::Instant now, rt::Instant deadline);
// min(3 s, max(left − 3 s, left / 2)), with left − 3 s as zero under 3 s; left itself when that is zero.
rt::Duration bridges_share(rt::Duration left);
// max(share − 50 ms, share / 2), with share − 50 ms as zero under 50 ms; share itself when that is zero.
rt::Duration half_share(rt::Duration share);

}  // namespace desktop_core::app::shutdown
