#pragma once

// The field rules of the health events, one reader each, and the cross-member rules of app_start and
// electron_cleanup. A reader takes the JSON value as it is: a value of the wrong JSON type is the invalid-type
// error (not_a_string, not_a_number); a value of the right type that breaks the rule is the contract error. No
// reader trims, folds case or repairs a value.
//
// Also here: the UUID text helpers that the start-up, the launch state, the generation pointer and the import
// journal use. They compare bytes, keep the text as it is, and answer none (or the caller's code), never a text.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/analytics/event_error.hpp"
#include "core/json/value.hpp"

namespace desktop_core::analytics {

struct AppStartRaw;
struct ElectronCleanupRaw;
class DesktopEvent;

template <class T>
using FieldRead = std::expected<T, EventError>;

// The largest whole number any rule takes: 2^53 - 1.
inline constexpr std::uint64_t kMaxWholeNumber = 9007199254740991;

// "the desktop event does not follow the shared contract".
constexpr EventError event_contract_error() { return EventError::contract; }

// The whole-number rule: a JSON number (unsigned, signed or floating) taken as a double that is finite, equal to
// its truncation and within [min, max]: 7, 7.0 and 7e0 all read as 7, -0.0 as 0. Any integer above 2^53 - 1 is
// out of range, since its double is at least 2^53.
FieldRead<std::uint64_t> read_whole_number(const json::Value& value, std::uint64_t min, std::uint64_t max);

// timestamp: 1 to 2^53 - 1 milliseconds.
FieldRead<std::uint64_t> read_timestamp(const json::Value& value);
// cohort: 0 to 9.
FieldRead<std::uint8_t> read_cohort(const json::Value& value);
// app_start's streak: 0 to 1000.
FieldRead<std::uint16_t> read_streak(const json::Value& value);
// migration_phase's attempt: 1 to 1000.
FieldRead<std::uint16_t> read_migration_attempt(const json::Value& value);
// electron_cleanup's attempt: 0 to 3.
FieldRead<std::uint8_t> read_cleanup_attempt(const json::Value& value);

// The event id rule (event_id and device_id): check_event_id's text, a UUID of version 1 to 8 with the variant
// digit 8, 9, a or b in either case, or exactly the lower-case nil or max text.
FieldRead<std::string> read_event_id(const json::Value& value);
// The UUID shape rule (migration_id): 36 bytes, hyphens at 8, 13, 18 and 23, 0-9 or a-f everywhere else, whatever
// the version and variant digits say.
FieldRead<std::string> read_uuid_shape(const json::Value& value);
// The version text rule (app_version, from_version, to_version): see checked_version_text.
FieldRead<std::string> read_version_text(const json::Value& value);

// A copy of `bytes` when it is 1 to 32 bytes long, its first byte an ASCII letter or digit and every byte an
// ASCII letter, an ASCII digit, '+', '-', '.' or '_'; none otherwise.
std::optional<std::string> checked_version_text(std::string_view bytes);

// The cross-member rules; a breach is the contract error.
// app_start: device_id and cohort are present together; without a device the mode is not normal; normal has no
// reason, safe a safe-start reason, failed a failed-start reason; a config only with normal. The streak has none.
std::expected<void, EventError> check_cross_member(const AppStartRaw& record);
// electron_cleanup: shell zelmo, platform win32, and the outcome (code) with its clean-up code (reason) one of the
// reported pairs (cleanup_report_pair_allowed). The scope, route and attempt have none.
std::expected<void, EventError> check_cross_member(const ElectronCleanupRaw& record);
// The rules of the event's kind; the six other kinds always pass.
std::expected<void, EventError> check_cross_member(const DesktopEvent& event);

// A copy of a lower-case UUID version 4 text (36 bytes, hyphens at 8, 13, 18 and 23, '4' at 14, 8, 9, a or b at
// 19, 0-9 or a-f elsewhere); none otherwise.
std::optional<std::string> parse_uuid_text(std::string_view text);
// As parse_uuid_text, with any version digit from '1' to '8' at 14.
std::optional<std::string> parse_migration_uuid(std::string_view text);

// The value of a command-line switch that takes a migration id: exactly one value that passes
// parse_migration_uuid (which admits ASCII only, so the value is UTF-8); `error` otherwise.
template <class E>
std::expected<std::string, E> parse_uuid_arg(std::span<const std::string> values, E error) {
  if (values.size() != 1) return std::unexpected(error);
  std::optional<std::string> id = parse_migration_uuid(values.front());
  if (!id) return std::unexpected(error);
  return std::move(*id);
}

}  // namespace desktop_core::analytics
