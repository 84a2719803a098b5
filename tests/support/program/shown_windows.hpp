#pragma once

// Apart from the fixture: Xlib's macros (None, Bool, Status) clash with the test framework's names.

#include <string>
#include <vector>

namespace vq_test {

// The titles of the top-level windows shown (viewable) on `display`; none when it cannot be opened.
std::vector<std::string> shown_windows(const std::string& display);

}  // namespace vq_test
