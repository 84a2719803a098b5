#pragma once

// Why a health event, or one of its members, was refused when read. Three texts are the shared contract's own;
// the others are the reader's (wrong JSON type, missing member, unknown member, unknown kind). Nothing shows any
// of them to a user.

#include <cstdint>
#include <string_view>

namespace desktop_core::analytics {

enum class EventError : std::uint8_t {
  not_in_list,      // "not a value of the closed list"
  no_start_reason,  // "data did not match any variant of untagged enum StartReason"
  contract,         // "the desktop event does not follow the shared contract"
  not_an_object,    // the event is not a JSON object
  not_a_string,     // a text or list member holds another JSON type
  not_a_number,     // a numeric member holds another JSON type
  missing_member,   // "type", or a member the record requires, is not there
  unknown_type,     // "type" is a text that names none of the eight kinds
  // A member name the kind's record does not have; one case per kind, in the order of the kinds.
  unknown_app_start_member,
  unknown_worker_error_member,
  unknown_update_failed_member,
  unknown_migration_phase_member,
  unknown_migration_failed_member,
  unknown_migration_activated_member,
  unknown_update_installed_member,
  unknown_electron_cleanup_member,
};

// The fixed text of each case. An unknown member's text names the record's members in their order; an unknown
// kind's names the eight "type" texts in their order.
std::string_view display(EventError error);

}  // namespace desktop_core::analytics
