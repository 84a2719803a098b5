#pragma once

// The event id check of the analytics outbox: a UUID text of version 1 to 8 and variant 8, 9, a or b in either
// letter case, or one of the all-zero and all-f ids.

#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::analytics {

// A copy of the text (letter case kept), or none when it is refused.
inline std::optional<std::string> check_event_id(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") {
    return std::string(text);
  }
  const auto is_hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
    } else if (i == 14) {
      if (c < '1' || c > '8') return std::nullopt;
    } else if (i == 19) {
      if (std::string_view("89abAB").find(c) == std::string_view::npos) return std::nullopt;
    } else if (!is_hex(c)) {
      return std::nullopt;
    }
  }
  return std::string(text);
}

}  // namespace desktop_core::analytics
