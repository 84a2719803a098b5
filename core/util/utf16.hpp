#pragma once

// Windows text as UTF-16 units, turned into and out of UTF-8 strictly: a text that does not convert is refused,
// never repaired.

#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::util::utf16 {

// The UTF-16 form of well-formed UTF-8; none for bytes that break UTF-8.
std::optional<std::u16string> from_utf8(std::string_view text);
// The UTF-8 form of well-formed UTF-16; none for a lone surrogate.
std::optional<std::string> to_utf8(std::u16string_view units);
// The number of UTF-16 units that the UTF-8 text takes (a byte that breaks UTF-8 counts as one).
std::size_t unit_count(std::string_view text);

}  // namespace desktop_core::util::utf16
