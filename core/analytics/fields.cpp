/*
 * Checks single JSON values and whole records against the event rules and reports a breach as an
 * EventError instead of throwing. Each reader tests the JSON type first and the rule second, so
 * the two kinds of failure stay distinct. The small numeric readers share read_whole_number and
 * then narrow its result, while the text readers hand the bytes to a checker and return a copy.
 * The cross-member checks work on records already read, because they compare members with one
 * another.
 */
#include "core/analytics/fields.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "core/analytics/event.hpp"
#include "core/analytics/event_id.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics {

namespace {

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes above 127 are
// refused.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Passes an error through and casts a value without a range check, so the caller's maximum must
// fit T: 9 and 3 fit eight bits, 1000 needs sixteen.
template <class T>
FieldRead<T> narrowed(FieldRead<std::uint64_t> number) {
  if (!number) return std::unexpected(number.error());
  return static_cast<T>(*number);
}

}  // namespace

FieldRead<std::uint64_t> read_whole_number(const json::Value& value, std::uint64_t min, std::uint64_t max) {
  const std::optional<double> number = value.to_f64();
  if (!number) return std::unexpected(EventError::not_a_number);
  const double d = *number;
  // Bounds up to 2^53 - 1 are exact as doubles, so the comparisons and the conversion below are exact too.
  max = std::min(max, kMaxWholeNumber);
  // These tests also keep the cast below defined, since converting a negative, too large or NaN
  // double to an unsigned integer is not. For example 7.5 truncates to 7 and is refused for the
  // difference.
  if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(min) || d > static_cast<double>(max)) {
    return std::unexpected(event_contract_error());
  }
  return static_cast<std::uint64_t>(d);
}

// The minimum of 1 refuses 0, which is what the wall clock gives for a time before the epoch.
FieldRead<std::uint64_t> read_timestamp(const json::Value& value) {
  return read_whole_number(value, 1, kMaxWholeNumber);
}
FieldRead<std::uint8_t> read_cohort(const json::Value& value) {
  return narrowed<std::uint8_t>(read_whole_number(value, 0, 9));
}
FieldRead<std::uint16_t> read_streak(const json::Value& value) {
  return narrowed<std::uint16_t>(read_whole_number(value, 0, 1000));
}
FieldRead<std::uint16_t> read_migration_attempt(const json::Value& value) {
  return narrowed<std::uint16_t>(read_whole_number(value, 1, 1000));
}
FieldRead<std::uint8_t> read_cleanup_attempt(const json::Value& value) {
  return narrowed<std::uint8_t>(read_whole_number(value, 0, 3));
}

FieldRead<std::string> read_event_id(const json::Value& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(EventError::not_a_string);
  std::optional<std::string> id = check_event_id(*text);
  if (!id) return std::unexpected(event_contract_error());
  return std::move(*id);
}

FieldRead<std::string> read_uuid_shape(const json::Value& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(EventError::not_a_string);
  if (!util::ids::is_lower_uuid_form(*text)) return std::unexpected(event_contract_error());
  return *text;
}

FieldRead<std::string> read_version_text(const json::Value& value) {
  const std::string* text = value.if_string();
  if (text == nullptr) return std::unexpected(EventError::not_a_string);
  std::optional<std::string> version = checked_version_text(*text);
  if (!version) return std::unexpected(event_contract_error());
  return std::move(*version);
}

std::optional<std::string> checked_version_text(std::string_view bytes) {
  // Emptiness is tested before front(), which must not be called on an empty view. "1.2.0-rc.1"
  // passes, while "-1.2" fails on its first byte and "1.2 b" on the space.
  if (bytes.empty() || bytes.size() > 32 || !is_ascii_alnum(bytes.front())) return std::nullopt;
  const bool allowed = std::all_of(bytes.begin(), bytes.end(), [](char c) {
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  });
  if (!allowed) return std::nullopt;
  return std::string(bytes);
}

std::expected<void, EventError> check_cross_member(const AppStartRaw& record) {
  const EventEnvelope& envelope = record.envelope;
  bool holds = envelope.device_id.has_value() == envelope.cohort.has_value();
  // Together with the line above, a record without a device has no cohort either and can only be a
  // safe or failed start.
  holds = holds && (envelope.device_id || record.mode != StartMode::normal);
  switch (record.mode) {
    case StartMode::normal: holds = holds && !record.reason; break;
    case StartMode::safe: holds = holds && record.reason && record.reason->is_safe(); break;
    case StartMode::failed: holds = holds && record.reason && !record.reason->is_safe(); break;
    // A mode value outside the three enumerators is refused instead of passing with its reason
    // unchecked.
    default: holds = false; break;
  }
  holds = holds && (!record.config || record.mode == StartMode::normal);
  if (!holds) return std::unexpected(event_contract_error());
  return {};
}

std::expected<void, EventError> check_cross_member(const ElectronCleanupRaw& record) {
  // An absent reason stays an empty optional, so the pair check can tell it from a reason whose
  // number is 0.
  const std::optional<std::uint8_t> code =
      record.reason ? std::optional(std::to_underlying(*record.reason)) : std::nullopt;
  const bool holds = record.envelope.shell == Shell::zelmo && record.envelope.platform == Platform::win32 &&
                     cleanup_report_pair_allowed(std::to_underlying(record.code), code);
  if (!holds) return std::unexpected(event_contract_error());
  return {};
}

std::expected<void, EventError> check_cross_member(const DesktopEvent& event) {
  // The variant's active record picks the overload; get_if answers null for any other kind, which
  // falls through to success.
  if (const auto* app_start = std::get_if<AppStart>(&event.record())) return check_cross_member(*app_start);
  if (const auto* cleanup = std::get_if<ElectronCleanup>(&event.record())) return check_cross_member(*cleanup);
  return {};
}

std::optional<std::string> parse_uuid_text(std::string_view text) {
  // The form check must come first: it establishes the 36-byte length that makes the unchecked
  // read at index 14 valid.
  if (!util::ids::is_lower_uuid_text(text) || text[14] != '4') return std::nullopt;
  return std::string(text);
}

std::optional<std::string> parse_migration_uuid(std::string_view text) {
  if (!util::ids::is_lower_uuid_text(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace desktop_core::analytics
