// The speech usage record reader over any answer body. What it takes holds the record's form: finite numbers,
// period instants not below 0, and a legacy period only without the period members.

#include <cmath>
#include <string>

#include "core/bridge/relay/usage/record.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {

Broken usage_record(std::string_view input) {
  const auto record = desktop_core::bridge::relay::usage::read_usage_record(input);
  if (!record) return std::nullopt;
  if (!std::isfinite(record->used_seconds) || !std::isfinite(record->limit_seconds) ||
      !std::isfinite(record->percent)) {
    return "a record with a number that is not finite";
  }
  for (const auto& instant : {record->period_started_at, record->period_ends_at}) {
    if (instant && (!std::isfinite(*instant) || *instant < 0)) return "a period instant outside its form";
  }
  if (record->legacy_period && (record->period_started_at || record->period_ends_at || record->period_kind)) {
    return "a legacy period with a period member";
  }
  if (input.find('{') == std::string_view::npos) return "a record taken from a body without an object";
  return std::nullopt;
}

}  // namespace vq_fuzz
