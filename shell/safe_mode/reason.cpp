/*
 * Turns the kind and code of a safe-mode start into the number and name that are reported. The
 * factories build the reason, safe_reason_number folds kind and code into 0 to 5, and
 * safe_reason_name uses that number as a table index, so the numbering and the table must change
 * together.
 */
#include "shell/safe_mode/reason.hpp"

#include <array>
#include <utility>

namespace velquarin_desktop_lib::safe_mode {

SafeModeReason SafeModeReason::counter(std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker) {
  return {Kind::Counter, 0, std::move(tracker)};
}
SafeModeReason SafeModeReason::store_damaged(std::uint8_t store) { return {Kind::StoreDamaged, store, nullptr}; }
SafeModeReason SafeModeReason::fallback(std::uint8_t reason) { return {Kind::Fallback, reason, nullptr}; }
SafeModeReason SafeModeReason::unrecorded() { return {Kind::Unrecorded, 0, nullptr}; }

std::uint8_t safe_reason_number(const SafeModeReason& reason) {
  switch (reason.kind) {
    case SafeModeReason::Kind::Counter: return 0;
    // The XOR reverses the clamped code: 0 gives 3, 1 gives 2, 2 gives 1, and 7 is first cut to 2
    // and so gives 1.
    case SafeModeReason::Kind::StoreDamaged: return static_cast<std::uint8_t>((reason.code > 2 ? 2 : reason.code) ^ 3);
    case SafeModeReason::Kind::Fallback: return 4;
    case SafeModeReason::Kind::Unrecorded: return 5;
  }
  return 1;
}

std::string_view safe_reason_name(const SafeModeReason& reason) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "counter", "store_damaged", "journal_damaged", "activated_store_damaged", "fallback", "unrecorded"};
  return kNames[safe_reason_number(reason)];
}

std::string_view fallback_name(std::uint8_t code) {
  switch (code) {
    case 0: return "handoff";
    case 1: return "unknown_location";
    default: return "unreadable";
  }
}

}  // namespace velquarin_desktop_lib::safe_mode
