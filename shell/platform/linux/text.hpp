#pragma once

// Small text checks the platform ports share.

#include <string>
#include <string_view>
#include <vector>

namespace velquarin_desktop_lib::platform::linux_ports::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view bytes);
// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view utf8);
// Whether the text holds a control character (U+0000 to U+001F or U+007F to U+009F).
bool has_control(std::string_view utf8);

}  // namespace velquarin_desktop_lib::platform::linux_ports::text
