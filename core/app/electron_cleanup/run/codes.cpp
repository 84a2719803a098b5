/*
 * Turns a state outcome into the report outcome of the same name, checks which codes an outcome
 * may carry, and writes and reads the text of a report pair. The state check maps to a report
 * outcome and then uses the report check, so both follow the one rule in the analytics lists; only
 * pending is decided here, since it has no report outcome.
 */
#include "core/app/electron_cleanup/run/codes.hpp"

#include <array>
#include <utility>

namespace desktop_core::app::electron_cleanup::run {

static_assert(analytics::kListSize<CleanupOutcome> == std::to_underlying(CleanupOutcome::not_applicable) + 1);
static_assert(name(CleanupOutcome::gave_up) == "gave_up");
static_assert(name(ReportOutcome::skipped_running) == "skipped_running");

std::optional<ReportOutcome> report_outcome_of(CleanupOutcome outcome) {
  static constexpr std::array<std::optional<ReportOutcome>, 7> kReported = {
      std::nullopt,          ReportOutcome::removed, ReportOutcome::handed_off,    ReportOutcome::declined,
      ReportOutcome::failed, ReportOutcome::gave_up, ReportOutcome::not_applicable,
  };
  // The enum's value is the index, so the table must keep the order of CleanupOutcome: failed is 4
  // and picks ReportOutcome::failed.
  return kReported[std::to_underlying(outcome)];
}

bool state_pair_allowed(CleanupOutcome outcome, std::optional<CleanupCode> code) {
  const auto reported = report_outcome_of(outcome);
  if (!reported) return !code;
  return report_pair_allowed(*reported, code);
}

bool report_pair_allowed(ReportOutcome outcome, std::optional<CleanupCode> code) {
  return analytics::cleanup_report_pair_allowed(
      std::to_underlying(outcome),
      code ? std::optional<std::uint8_t>(std::to_underlying(*code)) : std::nullopt);
}

std::string format_reported_entry(const ReportPair& pair) {
  std::string text(name(pair.outcome));
  if (pair.code) {
    text += ':';
    text += name(*pair.code);
  }
  return text;
}

std::optional<ReportPair> parse_reported_entry(std::string_view text) {
  const auto colon = text.find(':');
  const auto outcome = parse_report_outcome(text.substr(0, colon));
  if (!outcome) return std::nullopt;
  if (colon == std::string_view::npos) return ReportPair{*outcome, std::nullopt};
  const auto code = parse_code(text.substr(colon + 1));
  // An unknown code refuses the whole text instead of dropping the code, so "failed:" with an
  // unknown name does not read as plain "failed".
  if (!code) return std::nullopt;
  return ReportPair{*outcome, *code};
}

}  // namespace desktop_core::app::electron_cleanup::run
