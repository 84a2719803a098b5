/*
 * Builds a FieldPath by appending the segments in reverse.
 */
#include "core/json/join_path.hpp"

namespace desktop_core::json {

FieldPath join_path(std::span<const std::string> segments, std::string_view kind) {
  FieldPath error{{}, std::string(kind)};
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    // Goes by position, so an empty outermost segment still gets its dot: {"id", ""} gives ".id".
    if (it != segments.rbegin()) error.path.push_back('.');
    error.path.append(*it);
  }
  return error;
}

}  // namespace desktop_core::json
