#pragma once

// The closed lists with which the Electron clean-up describes what it decides: the install scope, the route of
// the import, the outcome of a state, the outcome of a report and the 26 clean-up codes; the pairs of an outcome
// and a code that may stand together, and the texts of the removal window. No outcome or code is ever shown to
// the user. The lists the health event shares (scope, route, report outcome, code) are the event's own lists, so
// that a report goes into the event unchanged; every name comes from the one name table (cleanup_names.hpp).
// Names are matched exactly: no case folding, no trimming.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/cleanup_names.hpp"
#include "core/analytics/lists.hpp"

namespace desktop_core::i18n {
struct Export;
}

namespace desktop_core::app::electron_cleanup::run {

// user (0), machine (1).
using InstallScope = analytics::CleanupEventScope;
// bridge (0): the import went through the old build's bridge, which named the install; fallback (1): the import
// read the old profile without it.
using CleanupRoute = analytics::CleanupEventRoute;
// removed (0) ... not_applicable (6); skipped_running (5) is a report only (the old build ran, or whether it
// runs could not be told, so this start skipped the removal).
using ReportOutcome = analytics::CleanupEventOutcome;
// no_install (0) ... state_damaged (25).
using CleanupCode = analytics::CleanupEventCode;

// The outcome of a clean-up state and of an offer. Every one but pending is terminal and is reported as the
// report outcome of the same name.
enum class CleanupOutcome : std::uint8_t {
  pending,         // nothing is decided yet for the current import
  removed,         // the old build is gone
  handed_off,      // machine scope: the user chose Remove and the apps settings page was opened
  declined,        // the user chose Not now, or an offer was shown and never answered
  failed,          // a removal attempt failed (with a code)
  gave_up,         // the clean-up stops for good (with a code)
  not_applicable,  // the clean-up does not apply to this install (with a code)
};

// An answer of a look at something on disk: a failure that does not prove absence is unknown.
enum class Presence : std::uint8_t { present = 0, absent = 1, unknown = 2 };

}  // namespace desktop_core::app::electron_cleanup::run

template <>
struct desktop_core::analytics::ListNames<desktop_core::app::electron_cleanup::run::CleanupOutcome> {
  static constexpr const auto& kNames = desktop_core::analytics::kCleanupStateOutcomeNames;
};

namespace desktop_core::app::electron_cleanup::run {

// The member's name, as the state file and the health event write it.
template <analytics::ClosedList E>
constexpr std::string_view name(E member) {
  return analytics::wire_name(member);
}

// The member whose name is exactly `text`; none otherwise.
constexpr std::optional<InstallScope> parse_scope(std::string_view text) {
  return analytics::list_member<InstallScope>(text);
}
constexpr std::optional<CleanupRoute> parse_route(std::string_view text) {
  return analytics::list_member<CleanupRoute>(text);
}
// One of the seven state outcomes; skipped_running is none of them.
constexpr std::optional<CleanupOutcome> parse_outcome(std::string_view text) {
  return analytics::list_member<CleanupOutcome>(text);
}
// One of the seven report outcomes; pending is none of them.
constexpr std::optional<ReportOutcome> parse_report_outcome(std::string_view text) {
  return analytics::list_member<ReportOutcome>(text);
}
constexpr std::optional<CleanupCode> parse_code(std::string_view text) {
  return analytics::list_member<CleanupCode>(text);
}

// The report outcome of a state outcome: the one of the same name; none for pending.
std::optional<ReportOutcome> report_outcome_of(CleanupOutcome outcome);

// Whether a state (or offer) outcome goes with a code: pending, removed, handed_off and declined with none;
// failed with one below attempt_unknown; gave_up with any; not_applicable with one below running.
bool state_pair_allowed(CleanupOutcome outcome, std::optional<CleanupCode> code);
// Whether a report outcome goes with a code: as for the states, and skipped_running with running or check_failed.
bool report_pair_allowed(ReportOutcome outcome, std::optional<CleanupCode> code);

// A (report outcome, code) pair, as reported to the analytics and kept in the state's reported list.
struct ReportPair {
  ReportOutcome outcome = ReportOutcome::removed;
  std::optional<CleanupCode> code;

  friend bool operator==(const ReportPair&, const ReportPair&) = default;
};

// The pair's text: the outcome's name alone ("removed"), or with ":" and the code's name ("failed:timeout").
std::string format_reported_entry(const ReportPair& pair);
// The text split at its first ":": a report outcome's name, then a code's name when a ":" follows. The pair is
// not checked against the allowed pairs (the document rules do that).
std::optional<ReportPair> parse_reported_entry(std::string_view text);

// The keys of the removal window's texts.
inline constexpr std::string_view kOfferTitleKey = "desktop.migration.cleanupTitle";
inline constexpr std::string_view kOfferUserMessageKey = "desktop.migration.cleanupUserMessage";
inline constexpr std::string_view kOfferMachineMessageKey = "desktop.migration.cleanupMachineMessage";
inline constexpr std::string_view kOfferNotNowKey = "desktop.migration.cleanupNotNow";
inline constexpr std::string_view kOfferRemoveKey = "desktop.migration.cleanupRemove";

// The four texts of the removal window. The first button keeps the old build for now, the second removes it.
struct OfferTexts {
  std::string title;
  std::string message;  // the scope's message
  std::string not_now;
  std::string remove;

  friend bool operator==(const OfferTexts&, const OfferTexts&) = default;
};

// Each text looked up in the language with the translations' fallback (English, then the key).
OfferTexts offer_texts(const i18n::Export& texts, std::string_view language, InstallScope scope);
// Over the process-wide translations.
OfferTexts offer_texts(std::string_view language, InstallScope scope);

}  // namespace desktop_core::app::electron_cleanup::run
