/*
 * Builds a FieldError by walking the segments backwards: {"id", "2", "checks"} gives
 * "checks.2.id".
 */
#include "core/json/field_error.hpp"

namespace desktop_core::json {

FieldError join_path(std::span<const std::string> segments, std::string_view what) {
  FieldError error{{}, std::string(what)};
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    // Tests the path, so empty outermost segments add no dot.
    if (!error.path.empty()) error.path.push_back('.');
    error.path.append(*it);
  }
  return error;
}

}  // namespace desktop_core::json
