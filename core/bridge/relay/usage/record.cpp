/*
 * Parses an answer body as JSON and fills a usage record through layered readers: number_of takes
 * any JSON number, finite_member asks for a finite one, and read_period_instant also refuses
 * negatives. The three figures are required, so one that is missing or not finite gives no record.
 * The period members are optional and fall back to none one by one.
 */
#include "core/bridge/relay/usage/record.hpp"

#include <cmath>
#include <string>

#include "core/json/reader.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::bridge::relay::usage {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Any JSON number as a float, signed and unsigned integers alike; none for another type.
std::optional<double> number_of(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  // Integers above 2^53 can lose their last digits as a double: 9007199254740993 becomes
  // 9007199254740992.
  if (const auto* u = value->if_u64()) return static_cast<double>(*u);
  if (const auto* i = value->if_i64()) return static_cast<double>(*i);
  if (const auto* d = value->if_f64()) return *d;
  return std::nullopt;
}

std::optional<double> finite_member(const json::Value& object, std::string_view name) {
  const std::optional<double> number = number_of(object.find(name));
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

}  // namespace

std::optional<double> read_period_instant(const json::Value& object, std::string_view name) {
  const std::optional<double> number = finite_member(object, name);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

std::optional<PeriodKind> read_period_kind(const json::Value* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  if (*text == "calendar") return PeriodKind::calendar;
  if (*text == "transition") return PeriodKind::transition;
  return std::nullopt;
}

std::optional<UsageRecord> read_usage_record(std::string_view body) {
  const std::string text = util::utf8::lossy(body);
  std::string_view view = text;
  // The mark is valid UTF-8, so it survives the replacement above and is cut before parsing. The
  // view borrows from text, which must outlive it.
  if (view.starts_with(kByteOrderMark)) view.remove_prefix(kByteOrderMark.size());
  const auto parsed = json::parse(view);
  if (!parsed || parsed->if_object() == nullptr) return std::nullopt;
  const json::Value& object = *parsed;

  UsageRecord record;
  // Only finiteness is asked of the three figures: a negative value or a percent above 100 is kept
  // as sent.
  const std::optional<double> used = finite_member(object, "usedSeconds");
  if (!used) return std::nullopt;
  const std::optional<double> limit = finite_member(object, "limitSeconds");
  if (!limit) return std::nullopt;
  const std::optional<double> percent = finite_member(object, "percent");
  if (!percent) return std::nullopt;
  record.used_seconds = *used;
  record.limit_seconds = *limit;
  record.percent = *percent;
  record.period_started_at = read_period_instant(object, "periodStartedAt");
  record.period_ends_at = read_period_instant(object, "periodEndsAt");
  const auto exists = [&](std::string_view name) { return object.find(name) != nullptr; };
  // Presence counts here, not validity: a "periodKind" of "weekly" gives no kind, yet the record
  // is not legacy.
  record.legacy_period = !exists("periodStartedAt") && !exists("periodEndsAt") && !exists("periodKind");
  record.period_kind = read_period_kind(object.find("periodKind"));
  return record;
}

}  // namespace desktop_core::bridge::relay::usage
