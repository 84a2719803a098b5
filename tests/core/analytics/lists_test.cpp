// The closed lists: exact names both ways, the untagged start reason, the clean-up's one name table, and the
// error texts.

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/cleanup_names.hpp"
#include "core/analytics/event.hpp"
#include "core/analytics/lists.hpp"
#include "core/json/reader.hpp"

namespace {

namespace an = desktop_core::analytics;
namespace json = desktop_core::json;
using an::EventError;

// Every name of the list reads back to its own number and is written as itself; the list has `count` members.
template <an::ClosedList E>
void expect_names_round_trip(std::size_t count, std::string_view first, std::string_view last) {
  // The assertion leaves only this helper, so a wrong count skips the loop below for that list
  // while the calling test goes on to the next one.
  ASSERT_EQ(an::kListSize<E>, count);
  EXPECT_EQ(an::wire_name(static_cast<E>(0)), first);
  EXPECT_EQ(an::wire_name(static_cast<E>(count - 1)), last);
  // The cast from `i` needs the list's members to be numbered from 0 without gaps. A gap would ask
  // for the name of a number that has no member.
  for (std::size_t i = 0; i < count; ++i) {
    const auto member = static_cast<E>(i);
    const std::string name(an::wire_name(member));
    EXPECT_EQ(an::read_list<E>(json::Value(name)), member) << name;
    // A trailing space must turn a good name into not_in_list. This rules out a reader that trims
    // its input or matches only the start of the text.
    EXPECT_EQ(an::read_list<E>(json::Value(name + " ")), std::unexpected(EventError::not_in_list)) << name;
  }
}

// The three arguments are the size and the two end names, so a member added at either end, or
// anywhere without its count, fails here. The names between the ends are only checked against
// their own reading, which is why a few are spelled out further down.
TEST(ClosedLists, EveryListReadsAndWritesItsNamesInOrder) {
  expect_names_round_trip<an::EventType>(8, "app_start", "electron_cleanup");
  expect_names_round_trip<an::Shell>(2, "electron", "zelmo");
  expect_names_round_trip<an::Platform>(2, "darwin", "win32");
  expect_names_round_trip<an::Arch>(2, "arm64", "x64");
  expect_names_round_trip<an::StartMode>(3, "normal", "failed");
  expect_names_round_trip<an::SafeStartReason>(6, "counter", "unrecorded");
  expect_names_round_trip<an::FailedStartReason>(5, "store", "transport");
  expect_names_round_trip<an::ConfigState>(3, "ok", "reset");
  // The count is 4 although the enum also has `none`, which is left out of the list and checked at
  // the end of this test.
  expect_names_round_trip<an::WorkerErrorCode>(4, "port_in_use", "crash_loop");
  expect_names_round_trip<an::UpdateFailureCode>(2, "not_applied", "launch_failed");
  expect_names_round_trip<an::MigrationStep>(5, "downloading", "finalizing");
  expect_names_round_trip<an::MigrationFailurePhase>(7, "idle", "handed_off");
  expect_names_round_trip<an::MigrationFailureCode>(24, "flag_invalid", "package_invalid");
  expect_names_round_trip<an::CleanupEventRoute>(2, "bridge", "fallback");
  expect_names_round_trip<an::CleanupEventScope>(2, "user", "machine");
  expect_names_round_trip<an::CleanupEventOutcome>(7, "removed", "not_applicable");
  expect_names_round_trip<an::CleanupEventCode>(26, "no_install", "state_damaged");
  // A few inner names, where a shifted table would show.
  EXPECT_EQ(an::wire_name(an::MigrationFailureCode::zelmo_profile_present), "zelmo_profile_present");
  EXPECT_EQ(an::wire_name(an::MigrationFailureCode::squirrel_failed), "squirrel_failed");
  EXPECT_EQ(an::wire_name(an::CleanupEventCode::settings_open_failed), "settings_open_failed");
  EXPECT_EQ(an::wire_name(an::SafeStartReason::activated_store_damaged), "activated_store_damaged");
  EXPECT_EQ(an::wire_name(an::MigrationStep::preflight), "preflight");
  // The supervisor's none is no member: it has no wire name, and its text is not read.
  EXPECT_EQ(an::wire_name(an::WorkerErrorCode::none), "");
  EXPECT_EQ(an::read_list<an::WorkerErrorCode>(json::Value("none")), std::unexpected(EventError::not_in_list));
}

// Two errors are kept apart: a JSON string that matches no name gives not_in_list, and a value of
// another JSON type gives not_a_string, even an array that holds a good name. Case, spaces and the
// empty string all count as a mismatch.
TEST(ClosedLists, ReadsOnlyTheExactString) {
  const struct {
    std::string_view json;
    std::expected<an::StartMode, EventError> expected;
  } cases[] = {
      {R"("normal")", an::StartMode::normal},
      {R"("failed")", an::StartMode::failed},
      {R"("Normal")", std::unexpected(EventError::not_in_list)},
      {R"("normal ")", std::unexpected(EventError::not_in_list)},
      {R"(" normal")", std::unexpected(EventError::not_in_list)},
      {R"("")", std::unexpected(EventError::not_in_list)},
      {R"("norm\u0061l")", an::StartMode::normal},  // the escape is the JSON layer's; the text is "normal"
      {"0", std::unexpected(EventError::not_a_string)},
      {"null", std::unexpected(EventError::not_a_string)},
      {R"(["normal"])", std::unexpected(EventError::not_a_string)},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced unchecked, so a row added to the table must hold valid JSON
    // text.
    EXPECT_EQ(an::read_list<an::StartMode>(*json::parse(c.json)), c.expected) << c.json;
  }
}

// The value carries no tag that says which list it is from, so the name alone decides: "store" is
// found in the failed list and "store_damaged" in the safe one, by whole names and not by their
// common start. A miss in both lists gives no_start_reason, also for a number, null or an object,
// where a single list would say not_a_string.
TEST(StartReason, TheSafeListFirstThenTheFailedListElseItsOwnError) {
  const struct {
    std::string_view json;
    std::expected<an::StartReason, EventError> expected;
  } cases[] = {
      {R"("store")", an::StartReason(an::FailedStartReason::store)},
      {R"("store_damaged")", an::StartReason(an::SafeStartReason::store_damaged)},
      {R"("device_id")", an::StartReason(an::FailedStartReason::device_id)},
      {R"("unrecorded")", an::StartReason(an::SafeStartReason::unrecorded)},
      {R"("Store")", std::unexpected(EventError::no_start_reason)},
      {R"("store ")", std::unexpected(EventError::no_start_reason)},
      {"1", std::unexpected(EventError::no_start_reason)},
      {"null", std::unexpected(EventError::no_start_reason)},
      {"{}", std::unexpected(EventError::no_start_reason)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(an::StartReason::deserialize(*json::parse(c.json)), c.expected) << c.json;
  }
  // After reading, is_safe() is what tells the two lists apart, while wire_name() gives the bare
  // name for either of them.
  EXPECT_TRUE(an::StartReason(an::SafeStartReason::counter).is_safe());
  EXPECT_FALSE(an::StartReason(an::FailedStartReason::task).is_safe());
  EXPECT_EQ(an::StartReason(an::FailedStartReason::task).wire_name(), "task");
  EXPECT_EQ(an::StartReason(an::SafeStartReason::fallback).wire_name(), "fallback");
}

TEST(CleanupNames, OneTableForTheStateAndTheReportsWithTheReportedPairs) {
  // Copied into a vector so that the whole table is compared at once, its length and order
  // included. Positions here are not the report's outcome numbers: this table starts with
  // "pending", while CleanupEventOutcome 0 is written "removed".
  const std::vector<std::string_view> state(an::kCleanupStateOutcomeNames.begin(),
                                            an::kCleanupStateOutcomeNames.end());
  EXPECT_EQ(state, (std::vector<std::string_view>{"pending", "removed", "handed_off", "declined", "failed",
                                                  "gave_up", "not_applicable"}));
  // Two positions deep in the table are pinned because the rules below work with bare code
  // numbers; an entry inserted earlier would shift what those numbers mean.
  EXPECT_EQ(an::kCleanupCodeNames[12], "launch_refused");
  EXPECT_EQ(an::kCleanupCodeNames[21], "registry_unreadable");

  // Every pair of the report outcomes (0 to 6) with no code or each of the 26 codes, against the table.
  const auto allowed = [](std::size_t outcome, std::optional<std::size_t> code) {
    // A second statement of the rule, written out by hand so that the function is not checked
    // against itself. Each case tests `code` before it reads it. Outcome 3 stops below 24, so
    // codes 24 and 25 go only with outcome 4, which takes any code but not none.
    switch (outcome) {
      case 0: case 1: case 2: return !code;
      case 3: return code && *code < 24;
      case 4: return code.has_value();
      case 5: return code && (*code == 10 || *code == 11);
      case 6: return code && *code < 10;
    }
    // Reached for outcome 7, which the loop tries on purpose.
    return false;
  };
  // Both loops run one step past the lists, to outcome 7 and code 26, so that numbers outside them
  // are shown to be refused. That makes 8 outcomes with 28 choices of code each, 224 pairs.
  for (std::uint8_t outcome = 0; outcome < 8; ++outcome) {
    // The unary plus turns the 8-bit number into an int; without it the message would print a
    // character.
    EXPECT_EQ(an::cleanup_report_pair_allowed(outcome, std::nullopt), allowed(outcome, std::nullopt)) << +outcome;
    for (std::uint8_t code = 0; code < 27; ++code) {
      // The `code < 26` guard belongs to the expectation: for outcome 4 the lambda accepts any
      // code that is present, so it would call code 26 allowed.
      EXPECT_EQ(an::cleanup_report_pair_allowed(outcome, code), code < 26 && allowed(outcome, code))
          << +outcome << ":" << +code;
    }
  }
}

// The texts are compared whole, so a change of wording, of a member's name or of the order of
// members shows up here.
TEST(EventErrors, FixedTextsAndTheReadersOwnWording) {
  EXPECT_EQ(an::display(EventError::not_in_list), "not a value of the closed list");
  EXPECT_EQ(an::display(EventError::no_start_reason), "data did not match any variant of untagged enum StartReason");
  EXPECT_EQ(an::display(EventError::contract), "the desktop event does not follow the shared contract");
  EXPECT_EQ(an::event_contract_error(), EventError::contract);
  EXPECT_EQ(an::display(EventError::not_an_object),
            "invalid type: expected internally tagged enum Repr, a JSON object");
  EXPECT_EQ(an::display(EventError::unknown_type),
            "unknown variant of \"type\", expected one of app_start, worker_error, update_failed, migration_phase, "
            "migration_failed, migration_activated, update_installed, electron_cleanup");
  EXPECT_EQ(an::display(EventError::unknown_worker_error_member),
            "unknown field, the worker_error record has event_id, device_id, timestamp, app_version, shell, "
            "platform, arch, cohort, code");
  EXPECT_EQ(an::display(EventError::unknown_electron_cleanup_member),
            "unknown field, the electron_cleanup record has event_id, device_id, timestamp, app_version, shell, "
            "platform, arch, cohort, phase, mode, code, reason, attempt");
  // Each kind's unknown-member text names that kind's members.
  for (std::size_t i = 0; i < an::kListSize<an::EventType>; ++i) {
    const auto kind = static_cast<an::EventType>(i);
    // This step relies on the unknown-member errors standing in EventError in the same order as
    // the kinds in EventType. For i = 0 it gives the app_start error, and for i = 7 the
    // electron_cleanup one.
    const auto error = static_cast<EventError>(static_cast<std::size_t>(EventError::unknown_app_start_member) + i);
    std::string names;
    // Joins the names with ", " and puts no separator before the first, because `names` is still
    // empty then.
    for (std::string_view name : an::record_members(kind)) names += (names.empty() ? "" : ", ") + std::string(name);
    EXPECT_EQ(an::display(error), "unknown field, the " + std::string(an::wire_name(kind)) + " record has " + names);
  }
  // The loop above compares a text with record_members(), so a member missing from both would pass
  // it. These sizes are fixed apart from the texts and catch that.
  EXPECT_EQ(an::record_members(an::EventType::app_start).size(), 12u);
  EXPECT_EQ(an::record_members(an::EventType::update_installed).size(), 10u);
  EXPECT_EQ(an::record_members(an::EventType::migration_failed).size(), 11u);
}

}  // namespace
