#pragma once

// The event id check of the analytics outbox: a UUID text of version 1 to 8 and variant 8, 9, a or b in either
// letter case, or one of the all-zero and all-f ids.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/ids.hpp"

namespace desktop_core::analytics {

// A copy of the text (letter case kept), or none when it is refused.
inline std::optional<std::string> check_event_id(std::string_view text) { return util::ids::checked_uuid_text(text); }

}  // namespace desktop_core::analytics
