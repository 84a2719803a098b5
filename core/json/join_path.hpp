#pragma once

// The member path of a reader's failure, from the segments the readers gather.

#include <span>
#include <string>
#include <string_view>

#include "core/json/field_path.hpp"

namespace desktop_core::json {

// Readers gather a member path from the failing member outwards: `segments` holds it innermost first (member
// names and element indices in decimal). The FieldPath holds them outermost first, joined with "." (empty for no
// segments), and `kind`. Never fails.
FieldPath join_path(std::span<const std::string> segments, std::string_view kind);

}  // namespace desktop_core::json
