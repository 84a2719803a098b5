#pragma once

// The usage record the speech host answers for "/v1/usage/self", read from the answer body. Pure functions.
//
//   std::optional<UsageRecord> record = read_usage_record(body);   // none: the body is no record

#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "core/ui/dashboard_state.hpp"

namespace desktop_core::bridge::relay::usage {

// The record is the figure the dashboard is answered: the same members, read once.
using UsageRecord = ui::UsageFigure;
using ui::PeriodKind;

// The record in `body`, or none: invalid UTF-8 is replaced (never refused), a leading byte order mark dropped,
// then the text must be one JSON object whose "usedSeconds", "limitSeconds" and "percent" (read in that order)
// are finite numbers. The period members never make it invalid: each instant is kept only when it is a finite
// number not below 0, the kind only when it is one of its two texts; `legacy_period` is true when none of the
// three members exists at all.
std::optional<UsageRecord> read_usage_record(std::string_view body);

// The member `name` of `object` as a float when it is a finite JSON number not below 0; otherwise none.
std::optional<double> read_period_instant(const json::Value& object, std::string_view name);

// calendar or transition for a JSON string of exactly "calendar" or "transition"; none for any other text,
// another type, or no value (null pointer).
std::optional<PeriodKind> read_period_kind(const json::Value* value);

}  // namespace desktop_core::bridge::relay::usage
