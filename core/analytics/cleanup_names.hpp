#pragma once

// The names of the Electron clean-up's lists, numbered from 0 in their order, as the clean-up state file and the
// electron_cleanup health event write them. This is the one table of those names: the analytics lists and the
// clean-up's own lists (one level up) both take their names from it by number. Names are compared exactly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace desktop_core::analytics {

// The install scope of the older build: user (0), machine (1).
inline constexpr std::array<std::string_view, 2> kCleanupScopeNames = {"user", "machine"};

// The route by which the import ran: bridge (0), fallback (1).
inline constexpr std::array<std::string_view, 2> kCleanupRouteNames = {"bridge", "fallback"};

// The outcome a report carries, 0 to 6. skipped_running (5) is a report only.
inline constexpr std::array<std::string_view, 7> kCleanupReportOutcomeNames = {
    "removed", "handed_off", "declined", "failed", "gave_up", "skipped_running", "not_applicable",
};

// The outcome of a clean-up state, 0 to 6: pending, then the report outcomes of the same names (skipped_running
// is none of them).
inline constexpr std::array<std::string_view, 7> kCleanupStateOutcomeNames = {
    "pending",
    kCleanupReportOutcomeNames[0],
    kCleanupReportOutcomeNames[1],
    kCleanupReportOutcomeNames[2],
    kCleanupReportOutcomeNames[3],
    kCleanupReportOutcomeNames[4],
    kCleanupReportOutcomeNames[6],
};

// The 26 clean-up codes, 0 to 25.
inline constexpr std::array<std::string_view, 26> kCleanupCodeNames = {
    "no_install",         "registry_invalid",     "registry_mismatch", "scope_unknown",   "uninstaller_missing",
    "ownership",          "wide_dir",             "prefix_overlap",    "old_version",     "version_unreadable",
    "running",            "check_failed",         "launch_refused",    "no_process",      "exit_code",
    "timeout",            "not_removed",          "interrupted",       "shortcut_failed", "source_changed",
    "busy",               "registry_unreadable",  "state_write",       "settings_open_failed",
    "attempt_unknown",    "state_damaged",
};

// The codes that may go with not_applicable are those below 10 (no_install to version_unreadable); with failed,
// those below 24 (all but attempt_unknown and state_damaged).
inline constexpr std::uint8_t kNotApplicableCodes = 10;
inline constexpr std::uint8_t kFailedCodes = 24;

// Whether a reported pair goes together: a report outcome (a number of kCleanupReportOutcomeNames) with a code (a
// number of kCleanupCodeNames, none when the report has none). removed, handed_off and declined have no code;
// failed a code below 24; gave_up any code; skipped_running running or check_failed; not_applicable a code below
// 10. Numbers outside the tables never go together.
constexpr bool cleanup_report_pair_allowed(std::uint8_t outcome, std::optional<std::uint8_t> code) {
  // Read once as a number (none: past every table), which also keeps g++ 12 from taking the optional's value
  // for unset in the optimised build.
  const unsigned c = code.value_or(0xFF);
  const bool has = code.has_value();
  if (has && c >= kCleanupCodeNames.size()) return false;
  switch (outcome) {
    case 0:  // removed
    case 1:  // handed_off
    case 2:  // declined
      return !has;
    case 3: return has && c < kFailedCodes;   // failed
    case 4: return has;                       // gave_up
    case 5: return has && (c == 10 || c == 11);  // skipped_running: running, check_failed
    case 6: return has && c < kNotApplicableCodes;   // not_applicable
    default: return false;
  }
}

static_assert(kCleanupCodeNames[kNotApplicableCodes] == "running");
static_assert(kCleanupCodeNames[11] == "check_failed");
static_assert(kCleanupCodeNames[kFailedCodes] == "attempt_unknown");
static_assert(kCleanupReportOutcomeNames[5] == "skipped_running");

}  // namespace desktop_core::analytics
