/*
 * Writes and reads a start reason, whose wire form is a bare name without a mark for its list.
 * Reading tries the safe list and then the failed one.
 */
#include "core/analytics/lists.hpp"

namespace desktop_core::analytics {

namespace {

// The untagged read tells the lists apart by the text alone.
constexpr bool reason_lists_share_no_name() {
  for (std::string_view safe : ListNames<SafeStartReason>::kNames) {
    for (std::string_view failed : ListNames<FailedStartReason>::kNames) {
      if (safe == failed) return false;
    }
  }
  return true;
}
// A name put in both lists stops the build here; deserialize would otherwise always answer its
// safe member.
static_assert(reason_lists_share_no_name());

}  // namespace

std::string_view StartReason::wire_name() const {
  return std::visit([](auto reason) { return analytics::wire_name(reason); }, member);
}

std::expected<StartReason, EventError> StartReason::deserialize(const json::Value& value) {
  if (const auto safe = read_list<SafeStartReason>(value)) return StartReason(*safe);
  if (const auto failed = read_list<FailedStartReason>(value)) return StartReason(*failed);
  return std::unexpected(EventError::no_start_reason);
}

}  // namespace desktop_core::analytics
