// The clean-up's closed lists: their numbers and exact names, the pairs they allow, the pair text, and the
// removal window's texts.

#include "core/app/electron_cleanup/run/codes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/i18n/export.hpp"
#include "core/i18n/lookup.hpp"

namespace {

namespace run = desktop_core::app::electron_cleanup::run;
using run::CleanupCode;
using run::CleanupOutcome;
using run::ReportOutcome;

// Holds the clean-up's enums, pairing rules and window texts to literal tables written out here,
// so a renumbered, renamed or newly permitted value fails a test. The name tests use a word's
// position in its table as the enum number. The pair tests try all 26 codes against each stored
// outcome and compare the stored rules with the reported ones. The text tests compare the offer
// with direct lookups in each exported language, then with an export that has no strings. The
// tests share no state and can run in any order.
TEST(CleanupNames, EachListKeepsItsNumbersAndExactNames) {
  const std::vector<std::string> codes = {
      "no_install",      "registry_invalid",    "registry_mismatch", "scope_unknown",   "uninstaller_missing",
      "ownership",       "wide_dir",            "prefix_overlap",    "old_version",     "version_unreadable",
      "running",         "check_failed",        "launch_refused",    "no_process",      "exit_code",
      "timeout",         "not_removed",         "interrupted",       "shortcut_failed", "source_changed",
      "busy",            "registry_unreadable", "state_write",       "settings_open_failed",
      "attempt_unknown", "state_damaged",
  };
  // The position is the number: codes[15] is "timeout", so value 15 must parse from that word and
  // print as it. A code inserted in the middle shifts each later one and fails here; a new code
  // belongs at the end of the enum and of this table.
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(run::parse_code(codes[i]), static_cast<CleanupCode>(i)) << codes[i];
    EXPECT_EQ(run::name(static_cast<CleanupCode>(i)), codes[i]);
  }
  const std::vector<std::string> outcomes = {"pending", "removed",  "handed_off",    "declined",
                                             "failed",  "gave_up",  "not_applicable"};
  // These numbers differ from the report list below: "failed" is 4 here and 3 there, because
  // reports have no "pending". A cast between the two enums would therefore give a wrong outcome;
  // report_outcome_of is the way across.
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(run::parse_outcome(outcomes[i]), static_cast<CleanupOutcome>(i)) << outcomes[i];
  }
  const std::vector<std::string> reports = {"removed", "handed_off",      "declined",      "failed",
                                            "gave_up", "skipped_running", "not_applicable"};
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(run::parse_report_outcome(reports[i]), static_cast<ReportOutcome>(i)) << reports[i];
  }
  EXPECT_EQ(run::parse_scope("machine"), run::InstallScope::machine);
  EXPECT_EQ(run::parse_route("fallback"), run::CleanupRoute::fallback);
}

TEST(CleanupNames, ParsersTakeNoOtherSpelling) {
  // "skipped_running" is a real word, but for reports alone, so the parser for stored outcomes has
  // to refuse it. The other entries differ from "pending" by case or one space, or are empty.
  for (const std::string_view text : {"Pending", "pending ", " pending", "PENDING", "skipped_running", ""}) {
    EXPECT_EQ(run::parse_outcome(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(run::parse_report_outcome("skipped_running"), ReportOutcome::skipped_running);
  EXPECT_EQ(run::parse_report_outcome("pending"), std::nullopt);
  EXPECT_EQ(run::parse_report_outcome("Removed"), std::nullopt);
  // "26" is one past the last code number, 25, and shows that digits are not read as a code.
  // "state-damaged" differs from the real name by its hyphen.
  for (const std::string_view text : {"Timeout", "timeout ", "time_out", "state-damaged", "26", ""}) {
    EXPECT_EQ(run::parse_code(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(run::parse_scope("User"), std::nullopt);
  EXPECT_EQ(run::parse_route("bridge "), std::nullopt);
}

TEST(CleanupPairs, OutcomesGoWithTheirCodesOnly) {
  // Returns the first n codes by number, which lets the rules below be written as ranges.
  // code_below(10) ends at version_unreadable (9) and code_below(24) at settings_open_failed (23),
  // so attempt_unknown and state_damaged are left for gave_up.
  const auto code_below = [](std::size_t n) {
    std::vector<CleanupCode> codes;
    for (std::size_t i = 0; i < n; ++i) codes.push_back(static_cast<CleanupCode>(i));
    return codes;
  };
  const auto every = code_below(26);
  // The codes each outcome takes; none is taken by those without a code.
  const std::vector<std::pair<CleanupOutcome, std::vector<CleanupCode>>> states = {
      {CleanupOutcome::pending, {}},         {CleanupOutcome::removed, {}},
      {CleanupOutcome::handed_off, {}},      {CleanupOutcome::declined, {}},
      {CleanupOutcome::failed, code_below(24)}, {CleanupOutcome::gave_up, every},
      {CleanupOutcome::not_applicable, code_below(10)},
  };
  for (const auto& [outcome, codes] : states) {
    // An outcome goes without a code exactly when its list is empty: removed passes with no code,
    // while failed with no code is refused.
    EXPECT_EQ(run::state_pair_allowed(outcome, std::nullopt), codes.empty()) << run::name(outcome);
    for (const CleanupCode code : every) {
      const bool allowed = std::find(codes.begin(), codes.end(), code) != codes.end();
      EXPECT_EQ(run::state_pair_allowed(outcome, code), allowed) << run::name(outcome) << ":" << run::name(code);
      // The report rule must agree with the state rule for each outcome that has a report form.
      // Pending has none, so it is skipped here and checked on its own after the loop.
      if (const auto reported = run::report_outcome_of(outcome)) {
        EXPECT_EQ(run::report_pair_allowed(*reported, code), allowed) << run::name(outcome) << ":" << run::name(code);
      }
    }
  }
  EXPECT_EQ(run::report_outcome_of(CleanupOutcome::pending), std::nullopt);
  EXPECT_EQ(run::report_outcome_of(CleanupOutcome::not_applicable), ReportOutcome::not_applicable);
  for (const CleanupCode code : every) {
    // skipped_running has no stored counterpart, so the loop above cannot reach it. It takes codes
    // 10 and 11 and, as checked last, needs one of them.
    const bool running = code == CleanupCode::running || code == CleanupCode::check_failed;
    EXPECT_EQ(run::report_pair_allowed(ReportOutcome::skipped_running, code), running) << run::name(code);
  }
  EXPECT_FALSE(run::report_pair_allowed(ReportOutcome::skipped_running, std::nullopt));
}

TEST(CleanupPairs, ArePairTextsBothWays) {
  // An entry is the outcome's name, with a colon and the code's name when there is a code. Each
  // row is checked in both directions, so formatting and parsing cannot drift apart.
  const std::vector<std::pair<std::string, run::ReportPair>> texts = {
      {"removed", {ReportOutcome::removed, std::nullopt}},
      {"handed_off", {ReportOutcome::handed_off, std::nullopt}},
      {"failed:timeout", {ReportOutcome::failed, CleanupCode::timeout}},
      {"skipped_running:check_failed", {ReportOutcome::skipped_running, CleanupCode::check_failed}},
      {"gave_up:state_damaged", {ReportOutcome::gave_up, CleanupCode::state_damaged}},
  };
  for (const auto& [text, pair] : texts) {
    EXPECT_EQ(run::format_reported_entry(pair), text);
    EXPECT_EQ(run::parse_reported_entry(text), pair) << text;
  }
  // A pair of names the rules refuse still reads: the document rules judge it.
  EXPECT_EQ(run::parse_reported_entry("removed:timeout"),
            (run::ReportPair{ReportOutcome::removed, CleanupCode::timeout}));
  // Refused are a state-only outcome, an empty half on either side of the colon, a second colon,
  // wrong case, a space for the colon, and empty text.
  for (const std::string_view text :
       {"pending", "failed:", ":timeout", "failed:Timeout", "failed:timeout:busy", "Failed:timeout", "failed timeout",
        ""}) {
    EXPECT_EQ(run::parse_reported_entry(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(OfferTexts, FollowTheScopeInEveryLanguage) {
  const desktop_core::i18n::Export& texts = desktop_core::i18n::export_();
  ASSERT_FALSE(texts.strings.empty());
  // Walks the languages of the export itself, so a language added there is checked without a
  // change here. The assertion above keeps an empty export from passing with no checks made.
  for (const auto& [language, strings] : texts.strings) {
    const run::OfferTexts user = run::offer_texts(language, run::InstallScope::user);
    const run::OfferTexts machine = run::offer_texts(language, run::InstallScope::machine);
    const auto lookup = [&](std::string_view key) { return std::string(desktop_core::i18n::lookup(language, key)); };
    EXPECT_EQ(user.message, lookup(run::kOfferUserMessageKey)) << language;
    EXPECT_EQ(machine.message, lookup(run::kOfferMachineMessageKey)) << language;
    EXPECT_NE(user.message, machine.message) << language << ": user scope never shows the machine message";
    EXPECT_EQ(user.title, lookup(run::kOfferTitleKey));
    EXPECT_EQ(user.not_now, lookup(run::kOfferNotNowKey));
    EXPECT_EQ(user.remove, lookup(run::kOfferRemoveKey));
    EXPECT_EQ(machine.title, user.title);
    // A text without a translation comes back as its own key, as the next test shows, so a title
    // equal to its key means this language lacks it.
    EXPECT_NE(user.title, run::kOfferTitleKey) << language << " has the key";
  }
  // An unknown language falls back to English.
  EXPECT_EQ(run::offer_texts("xx", run::InstallScope::user), run::offer_texts("en", run::InstallScope::user));
}

TEST(OfferTexts, FallBackToTheKeyWithoutTranslations) {
  // With no strings for any language, not even the English fallback can answer, and each text is
  // its bare key. The expected keys stand in the order title, message, not now, remove.
  const desktop_core::i18n::Export empty;
  const run::OfferTexts texts = run::offer_texts(empty, "de", run::InstallScope::machine);
  EXPECT_EQ(texts, (run::OfferTexts{"desktop.migration.cleanupTitle", "desktop.migration.cleanupMachineMessage",
                                    "desktop.migration.cleanupNotNow", "desktop.migration.cleanupRemove"}));
}

}  // namespace
