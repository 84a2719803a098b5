#pragma once

#include <string_view>

namespace desktop_core::import::journal::dir {

// True when `name` (one UTF-8 path component) can name a file on Windows: UTF-8, not empty, not "." or "..", no
// trailing space or dot, no control or reserved character, and no reserved device stem (CON, COM1, LPT²...). The
// backslash is not tested: callers split a path at backslashes first.
bool is_valid_windows_name(std::string_view name);

}  // namespace desktop_core::import::journal::dir
