/*
 * Turns each refusal code into a fixed text. A code either maps to a string literal or, for an
 * unknown kind or member, to a string assembled on first use from the list names and the records'
 * member tables, so its wording follows those tables. The assembled strings sit in function-local
 * statics, which is why display can return a view that the caller need not own.
 */
#include "core/analytics/event_error.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "core/analytics/event.hpp"
#include "core/analytics/lists.hpp"

namespace desktop_core::analytics {

namespace {

// The separator goes in front of a name once the text holds something, so "a" and "b" give "a, b",
// one name stands alone and an empty list gives an empty text.
std::string joined(std::span<const std::string_view> names) {
  std::string text;
  for (std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Built once from the kinds' names and their records' member tables, never changed after.
const std::string& unknown_type_text() {
  static const std::string text =
      "unknown variant of \"type\", expected one of " + joined(ListNames<EventType>::kNames);
  return text;
}

const std::string& unknown_member_text(EventType kind) {
  // The first call for any kind builds the texts of all kinds; later calls only index the array.
  // Initialisation of a local static is thread-safe, so concurrent first calls need no lock here.
  static const std::array<std::string, kListSize<EventType>> texts = [] {
    std::array<std::string, kListSize<EventType>> built;
    for (std::size_t i = 0; i < built.size(); ++i) {
      // Relies on the kinds being numbered from 0 without gaps, so that the array position and the
      // enumerator's value are the same number.
      const auto kind = static_cast<EventType>(i);
      built[i] = "unknown field, the " + std::string(wire_name(kind)) + " record has " + joined(record_members(kind));
    }
    return built;
  }();
  return texts[std::to_underlying(kind)];
}

}  // namespace

std::string_view display(EventError error) {
  switch (error) {
    case EventError::not_in_list: return "not a value of the closed list";
    case EventError::no_start_reason: return "data did not match any variant of untagged enum StartReason";
    case EventError::contract: return "the desktop event does not follow the shared contract";
    case EventError::not_an_object: return "invalid type: expected internally tagged enum Repr, a JSON object";
    case EventError::not_a_string: return "invalid type: expected a JSON string";
    case EventError::not_a_number: return "invalid type: expected a JSON number";
    case EventError::missing_member: return "missing field: a member the record requires is not there";
    case EventError::unknown_type: return unknown_type_text();
    case EventError::unknown_app_start_member: return unknown_member_text(EventType::app_start);
    case EventError::unknown_worker_error_member: return unknown_member_text(EventType::worker_error);
    case EventError::unknown_update_failed_member: return unknown_member_text(EventType::update_failed);
    case EventError::unknown_migration_phase_member: return unknown_member_text(EventType::migration_phase);
    case EventError::unknown_migration_failed_member: return unknown_member_text(EventType::migration_failed);
    case EventError::unknown_migration_activated_member: return unknown_member_text(EventType::migration_activated);
    case EventError::unknown_update_installed_member: return unknown_member_text(EventType::update_installed);
    case EventError::unknown_electron_cleanup_member: return unknown_member_text(EventType::electron_cleanup);
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast; it gets
  // the not_in_list text.
  return "not a value of the closed list";
}

}  // namespace desktop_core::analytics
