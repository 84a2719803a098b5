// The field rules, each as a table of JSON texts with the value read or the exact error, and the UUID helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/analytics/fields.hpp"
#include "core/json/reader.hpp"
#include "tests/support/case_names.hpp"

namespace {

namespace an = desktop_core::analytics;
namespace json = desktop_core::json;
using an::EventError;

// A text that fails to parse records a failure and yields a default Value, so the calling loop
// goes on to its next row. EXPECT is used because gtest's ASSERT macros return without a value and
// can't stand in a function that returns one.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// Failure messages print these as numbers in declaration order, from 0 for timestamp to 4 for
// cleanup_attempt.
enum class Rule { timestamp, cohort, streak, migration_attempt, cleanup_attempt };

// Brings the five readers to one result type, so that a single table and a single loop can check
// them all.
std::expected<std::uint64_t, EventError> read_number(Rule rule, const json::Value& value) {
  // Takes whatever expected type a reader returns: an error passes through unchanged and a value
  // is converted to 64 bits. The range check has already happened in the reader, so widening can't
  // hide a wrapped value.
  const auto widen = [](auto read) -> std::expected<std::uint64_t, EventError> {
    if (!read) return std::unexpected(read.error());
    return *read;
  };
  switch (rule) {
    case Rule::timestamp: return an::read_timestamp(value);
    case Rule::cohort: return widen(an::read_cohort(value));
    case Rule::streak: return widen(an::read_streak(value));
    case Rule::migration_attempt: return widen(an::read_migration_attempt(value));
    case Rule::cleanup_attempt: return widen(an::read_cleanup_attempt(value));
  }
  // Reached only when no case matches. A new Rule needs its own case above: without one it would
  // get contract from here, and its rows that expect contract would pass with no reader called.
  return std::unexpected(EventError::contract);
}

struct NumberCase {
  Rule rule;
  std::string_view json;
  // Holds either the value read or the error, and the loop picks its check by which one is set.
  // Values in the table need the u suffix: variant refuses narrowing conversions, and a plain int
  // to uint64_t is one.
  std::variant<std::uint64_t, EventError> expected;
};

TEST(FieldRules, WholeNumbersReadTheirValueOrTheExactError) {
  // The rows sit on both sides of each limit: timestamp 1 to 9007199254740991 (2^53 - 1), cohort 0
  // to 9, streak 0 to 1000, migration attempt 1 to 1000, cleanup attempt 0 to 3. Whole numbers
  // spelled 1.0 or 7e0 count as whole. Two rows would pass if a reader narrowed before checking:
  // 265 is 256 + 9 and would become 9 in a byte, and 66536 is 65536 + 1000 and would become 1000
  // in 16 bits.
  const NumberCase cases[] = {
      {Rule::timestamp, "0", EventError::contract},
      {Rule::timestamp, "1", 1u},
      {Rule::timestamp, "1.0", 1u},
      {Rule::timestamp, "1e0", 1u},
      {Rule::timestamp, "9007199254740991", 9007199254740991u},
      {Rule::timestamp, "9007199254740991.0", 9007199254740991u},
      {Rule::timestamp, "9007199254740992", EventError::contract},
      {Rule::timestamp, "9007199254740993", EventError::contract},  // a double rounds it down to 2^53
      {Rule::timestamp, "18446744073709551615", EventError::contract},
      {Rule::timestamp, "18446744073709551616", EventError::contract},  // read as a double
      {Rule::timestamp, "1.5", EventError::contract},
      {Rule::timestamp, "-1", EventError::contract},
      {Rule::timestamp, "\"1\"", EventError::not_a_number},
      {Rule::timestamp, "null", EventError::not_a_number},
      {Rule::timestamp, "true", EventError::not_a_number},
      {Rule::cohort, "0", 0u},
      {Rule::cohort, "-0", 0u},
      {Rule::cohort, "9", 9u},
      {Rule::cohort, "7e0", 7u},
      {Rule::cohort, "10", EventError::contract},
      {Rule::cohort, "-1", EventError::contract},
      {Rule::cohort, "3.5", EventError::contract},
      {Rule::cohort, "265", EventError::contract},  // no wrap into the byte
      {Rule::streak, "0", 0u},
      {Rule::streak, "1000", 1000u},
      {Rule::streak, "1001", EventError::contract},
      {Rule::streak, "66536", EventError::contract},
      {Rule::migration_attempt, "0", EventError::contract},
      {Rule::migration_attempt, "1", 1u},
      {Rule::migration_attempt, "1000", 1000u},
      {Rule::migration_attempt, "1001", EventError::contract},
      {Rule::cleanup_attempt, "0", 0u},
      {Rule::cleanup_attempt, "3.0", 3u},
      {Rule::cleanup_attempt, "4", EventError::contract},
      {Rule::cleanup_attempt, "[0]", EventError::not_a_number},
  };
  for (const NumberCase& c : cases) {
    const auto read = read_number(c.rule, parsed(c.json));
    if (const auto* value = std::get_if<std::uint64_t>(&c.expected)) {
      // Comparing the expected itself with the value is false when it holds an error, so no check
      // for success is needed first.
      EXPECT_EQ(read, *value) << static_cast<int>(c.rule) << " " << c.json;
    } else {
      const EventError error = std::get<EventError>(c.expected);
      // ASSERT, because calling error() on a result that holds a value is undefined. A failure
      // here ends the test and leaves the later rows unchecked.
      ASSERT_FALSE(read) << static_cast<int>(c.rule) << " " << c.json;
      EXPECT_EQ(read.error(), error) << static_cast<int>(c.rule) << " " << c.json << ": " << an::display(read.error());
    }
  }
}

enum class TextRule { version, event_id, uuid_shape };

struct TextCase {
  TextRule rule;
  // Owned rather than a view, since rows such as std::string(33, '7') are temporaries that die
  // once the table is built.
  std::string text;  // the string's bytes, or a JSON text of another type when `json` is set
  bool passes;
  bool json = false;
};

TEST(FieldRules, TextsPassWholeOrGiveTheContractError) {
  const std::string upper_v4 = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  const std::string lower_v4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Version texts are 1 to 32 bytes and can't start with a dot, hyphen or underscore, though all
  // three may follow later. Event ids take either letter case, with a version digit 1 to 8 at
  // index 14 and a variant 8, 9, a or b at index 19; the all-zero and lower-case all-f ids are
  // exceptions that pass. The uuid shape checks only length, hyphens and lower-case hex digits.
  const TextCase cases[] = {
      {TextRule::version, "3.0.2", true},
      {TextRule::version, "3.0.2-beta_1+build.7.8", true},
      {TextRule::version, "v3", true},
      {TextRule::version, std::string(32, '7'), true},
      {TextRule::version, "", false},
      {TextRule::version, std::string(33, '7'), false},
      {TextRule::version, "-3.0.2", false},
      {TextRule::version, ".3.0.2", false},
      {TextRule::version, "_3", false},
      {TextRule::version, "3.0 2", false},
      {TextRule::version, "3.0.2 ", false},
      {TextRule::version, "3.0.\xc3\xa9", false},
      {TextRule::version, "3.0.2\n", false},
      {TextRule::event_id, lower_v4, true},
      {TextRule::event_id, upper_v4, true},
      {TextRule::event_id, "0f8fad5b-d9cb-169f-b165-70867728950e", true},  // version 1, variant b
      {TextRule::event_id, "0f8fad5b-d9cb-869f-A165-70867728950e", true},  // version 8, variant A
      {TextRule::event_id, "00000000-0000-0000-0000-000000000000", true},
      {TextRule::event_id, "ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {TextRule::event_id, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},
      {TextRule::event_id, "0f8fad5b-d9cb-069f-a165-70867728950e", false},  // version digit 0
      {TextRule::event_id, "0f8fad5b-d9cb-969f-a165-70867728950e", false},  // version digit 9
      {TextRule::event_id, "0f8fad5b-d9cb-469f-c165-70867728950e", false},  // variant c
      {TextRule::event_id, "0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {TextRule::event_id, "0f8fad5bd9cb-469f-a165-70867728950e0", false},
      {TextRule::uuid_shape, lower_v4, true},
      {TextRule::uuid_shape, "0f8fad5b-d9cb-069f-0165-70867728950e", true},  // digits 14 and 19 are free
      {TextRule::uuid_shape, "00000000-0000-0000-0000-000000000000", true},
      {TextRule::uuid_shape, upper_v4, false},
      {TextRule::uuid_shape, "0f8fad5b-d9cb-469f-a165-70867728950E", false},
      {TextRule::uuid_shape, "0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {TextRule::uuid_shape, "0f8fad5b-d9cb-469f-a165-70867728950", false},
  };
  for (const TextCase& c : cases) {
    // Built straight from the bytes, not parsed, so a raw newline or a non-ASCII byte reaches the
    // rule without JSON escaping.
    const json::Value value(c.text);
    // Starts out holding an empty string, which counts as success. A TextRule with no case below
    // would therefore fail its refused rows, and its passing rows too, as their texts aren't
    // empty.
    std::expected<std::string, EventError> read;
    switch (c.rule) {
      case TextRule::version: read = an::read_version_text(value); break;
      case TextRule::event_id: read = an::read_event_id(value); break;
      case TextRule::uuid_shape: read = an::read_uuid_shape(value); break;
    }
    if (c.passes) {
      // The text must come back unchanged, so an upper-case event id is not lowered.
      EXPECT_EQ(read, c.text) << vq_test::quoted(c.text);
    } else {
      EXPECT_EQ(read, std::unexpected(EventError::contract)) << vq_test::quoted(c.text);
    }
  }
  // checked_version_text is the same rule on bytes.
  EXPECT_EQ(an::checked_version_text("3.0.2"), "3.0.2");
  EXPECT_EQ(an::checked_version_text(""), std::nullopt);
  // The explicit length keeps the NUL byte in the view; built from the literal alone, the view
  // would stop at "3".
  EXPECT_EQ(an::checked_version_text(std::string_view("3\0", 2)), std::nullopt);
  // A value of another JSON type is the invalid-type error, for every text rule.
  for (const char* other : {"36", "null", "[\"3.0.2\"]", "{}", "false"}) {
    // These go through the JSON parser, so 36 is a number here and not the text "36".
    EXPECT_EQ(an::read_version_text(parsed(other)), std::unexpected(EventError::not_a_string)) << other;
    EXPECT_EQ(an::read_event_id(parsed(other)), std::unexpected(EventError::not_a_string)) << other;
    EXPECT_EQ(an::read_uuid_shape(parsed(other)), std::unexpected(EventError::not_a_string)) << other;
  }
}

TEST(UuidHelpers, LowerCaseVersionFourOrAnyVersionAndTheArgumentsCount) {
  // Each id that passes v4 also passes migration, which takes versions 1 to 8. Both refuse
  // upper-case digits and the all-zero and all-f ids, which read_event_id accepts in lower case.
  const struct {
    std::string_view text;
    bool v4;
    bool migration;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
      {"0f8fad5b-d9cb-469f-b165-70867728950e", true, true},
      {"0f8fad5b-d9cb-169f-a165-70867728950e", false, true},  // version 1
      {"0f8fad5b-d9cb-869f-8165-70867728950e", false, true},  // version 8
      {"0f8fad5b-d9cb-969f-a165-70867728950e", false, false},
      {"0f8fad5b-d9cb-069f-a165-70867728950e", false, false},
      {"0f8fad5b-d9cb-469f-c165-70867728950e", false, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", false, false},
      {"0f8fad5b-d9cb-469f-A165-70867728950e", false, false},
      {"00000000-0000-0000-0000-000000000000", false, false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(an::parse_uuid_text(c.text).has_value(), c.v4) << c.text;
    EXPECT_EQ(an::parse_migration_uuid(c.text).has_value(), c.migration) << c.text;
  }
  // The loop looks only at whether a value came back; this checks that it is the same text.
  EXPECT_EQ(an::parse_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e"), "0f8fad5b-d9cb-469f-a165-70867728950e");

  // Local to the test, so parse_uuid_arg has to work with an error type of the caller's and hand
  // back the very value it was given.
  enum class ArgError { usage };
  const std::string id = "0f8fad5b-d9cb-169f-a165-70867728950e";
  // Refused are no argument, two arguments even when equal, upper case, a stray byte after a good
  // id, and an empty text. The id is version 1, so its acceptance below shows that version 4 isn't
  // required.
  const std::vector<std::vector<std::string>> refused = {
      {}, {id, id}, {"0F8FAD5B-D9CB-169F-A165-70867728950E"}, {std::string(id) + "\xff"}, {""}};
  for (const auto& values : refused) {
    EXPECT_EQ(an::parse_uuid_arg(values, ArgError::usage), std::unexpected(ArgError::usage)) << values.size();
  }
  EXPECT_EQ(an::parse_uuid_arg(std::vector<std::string>{id}, ArgError::usage), id);
}

}  // namespace
