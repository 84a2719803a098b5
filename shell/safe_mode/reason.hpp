#pragma once

// Why a start enters safe mode: a kind and a code, and the safe reason under which analytics reports it.

#include <cstdint>
#include <memory>
#include <string_view>

namespace desktop_core::app::tracker {
class LaunchTracker;
}

namespace velquarin_desktop_lib::safe_mode {

struct SafeModeReason {
  enum class Kind : std::uint8_t { Counter = 0, StoreDamaged = 1, Fallback = 2, Unrecorded = 3 };
  Kind kind = Kind::StoreDamaged;
  // StoreDamaged: 0 the activated store, 1 the import journal, 2 the store. Fallback: 0 handoff,
  // 1 unknown_location, 2 unreadable. Unused otherwise.
  std::uint8_t code = 0;
  // Counter only: the tracker that counted the unstable launches.
  std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker;

  static SafeModeReason counter(std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker);
  static SafeModeReason store_damaged(std::uint8_t store);
  static SafeModeReason fallback(std::uint8_t reason);
  static SafeModeReason unrecorded();
};

// The safe reason's number: 0 counter, 1 store_damaged, 2 journal_damaged, 3 activated_store_damaged,
// 4 fallback, 5 unrecorded. A store code outside 0-2 counts as 2.
std::uint8_t safe_reason_number(const SafeModeReason& reason);
// "counter", "store_damaged", "journal_damaged", "activated_store_damaged", "fallback", "unrecorded".
std::string_view safe_reason_name(const SafeModeReason& reason);
// "handoff", "unknown_location", "unreadable" (a code outside 0-2 reads as "unreadable").
std::string_view fallback_name(std::uint8_t code);

}  // namespace velquarin_desktop_lib::safe_mode
