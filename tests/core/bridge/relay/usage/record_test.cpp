// The usage record read from the speech host's answer body, as one table of bodies.

#include "core/bridge/relay/usage/record.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace {

namespace usage = desktop_core::bridge::relay::usage;
using usage::PeriodKind;
using usage::UsageRecord;

// Sets the four plain fields and leaves the three period fields as UsageRecord starts them, so a
// case built from this alone expects no period value in the result.
UsageRecord record(double used, double limit, double percent, bool legacy) {
  UsageRecord r;
  r.used_seconds = used;
  r.limit_seconds = limit;
  r.percent = percent;
  r.legacy_period = legacy;
  return r;
}

// Takes the record by value, so a shared base such as `periodic` is copied and stays usable for
// the next case. It overwrites all three period fields, so a `{}` argument expects that field to
// be empty.
UsageRecord with(UsageRecord r, std::optional<double> started, std::optional<double> ends,
                 std::optional<PeriodKind> kind) {
  r.period_started_at = started;
  r.period_ends_at = ends;
  r.period_kind = kind;
  return r;
}

// The required members without their braces, so that a case can put other members before or after
// them, or text outside the object.
const std::string kBase = R"("usedSeconds":12,"limitSeconds":3600,"percent":0.3)";

TEST(UsageRecord, BodiesReadAsTheirRecordOrAsNone) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<UsageRecord> expected;
  };
  // The two bases differ only in `legacy_period`. The cases tie it to whether a period member is
  // present, not to whether its value can be used: `"periodKind":null` and `"periodStartedAt":-1`
  // both yield no value, yet both expect `periodic`.
  const UsageRecord legacy = record(12, 3600, 0.3, true);
  const UsageRecord periodic = record(12, 3600, 0.3, false);
  // A bad period member only empties its own field, while a bad or absent required number refuses
  // the whole body. Integers beyond the exact range of a double are kept rounded:
  // 18446744073709551615 becomes 2^64. 1e400 overflows a double and gives no record. A byte that
  // is not UTF-8 passes inside a string and fails outside one, and just one byte order mark is
  // dropped.
  const Case cases[] = {
      {"three numbers alone", "{" + kBase + "}", legacy},
      {"other members ignored", R"({"plan":"x",)" + kBase + R"(,"extra":[1,2]})", legacy},
      {"fractions, negatives and zero kept", R"({"usedSeconds":-1.5,"limitSeconds":0,"percent":150.25})",
       record(-1.5, 0, 150.25, true)},
      {"a large integer as a float", R"({"usedSeconds":18446744073709551615,"limitSeconds":-9223372036854775808,"percent":1})",
       record(18446744073709551615.0, -9223372036854775808.0, 1, true)},
      {"every period member", "{" + kBase + R"(,"periodStartedAt":1700000000000,"periodEndsAt":1702592000000.5,"periodKind":"calendar"})",
       with(periodic, 1700000000000.0, 1702592000000.5, PeriodKind::calendar)},
      {"transition", "{" + kBase + R"(,"periodKind":"transition"})", with(periodic, {}, {}, PeriodKind::transition)},
      {"a start of -1 is none", "{" + kBase + R"(,"periodStartedAt":-1})", periodic},
      {"a start of 0 is kept", "{" + kBase + R"(,"periodStartedAt":0})", with(periodic, 0.0, {}, {})},
      {"period instants of other types are none",
       "{" + kBase + R"(,"periodStartedAt":"1700000000000","periodEndsAt":null})", periodic},
      {"Calendar gives no kind", "{" + kBase + R"(,"periodKind":"Calendar"})", periodic},
      {"a kind that is no string", "{" + kBase + R"(,"periodKind":1})", periodic},
      {"a null kind still exists", "{" + kBase + R"(,"periodKind":null})", periodic},
      {"a byte order mark dropped", "\xEF\xBB\xBF{" + kBase + "}", legacy},
      {"invalid UTF-8 inside a string", R"({"note":"caf)" "\xE9" R"(",)" + kBase + "}", legacy},
      {"white space around", " \n{" + kBase + "}\r\n", legacy},
      {"used seconds as digits", R"({"usedSeconds":"12","limitSeconds":3600,"percent":0.3})", std::nullopt},
      {"no limit", R"({"usedSeconds":12,"percent":0.3})", std::nullopt},
      {"a null percent", R"({"usedSeconds":12,"limitSeconds":3600,"percent":null})", std::nullopt},
      {"1e400", R"({"usedSeconds":1e400,"limitSeconds":3600,"percent":0.3})", std::nullopt},
      {"an array", "[{" + kBase + "}]", std::nullopt},
      {"an empty body", "", std::nullopt},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{" + kBase + "}", std::nullopt},
      {"invalid UTF-8 outside a string", "{" + kBase + "}\xFF", std::nullopt},
      {"trailing text", "{" + kBase + "}x", std::nullopt},
  };
  for (const Case& c : cases) {
    // Compares whole optionals, so a refused body must equal `nullopt` and an accepted one must
    // match in every field that the record's equality covers.
    EXPECT_EQ(usage::read_usage_record(c.body), c.expected) << c.name;
  }
}

TEST(UsageRecord, ABodyAfterAByteOrderMarkReadsLikeTheSameBodyWithoutIt) {
  // One body with a period member and one without, so both values of `legacy_period` are compared.
  for (const std::string& body : {"{" + kBase + R"(,"periodKind":"calendar"})", "{" + kBase + "}"}) {
    // The plain reading has to succeed first: two refusals would also compare equal and prove
    // nothing about the mark.
    const auto plain = usage::read_usage_record(body);
    ASSERT_TRUE(plain) << body;
    EXPECT_EQ(usage::read_usage_record("\xEF\xBB\xBF" + body), plain) << body;
  }
}

TEST(UsageRecord, PeriodHelpersReadOneValueByTheirRule) {
  const auto object = desktop_core::json::parse(
      R"({"a":5,"b":-0.5,"c":"5","d":18446744073709551615,"k":"calendar","t":"transition","x":"calendar "})");
  ASSERT_TRUE(object);
  EXPECT_EQ(usage::read_period_instant(*object, "a"), 5.0);
  // An instant must be a number that is not negative, so -0.5 is dropped just as -1 is in the
  // table above, and the string "5" is not converted.
  EXPECT_EQ(usage::read_period_instant(*object, "b"), std::nullopt);
  EXPECT_EQ(usage::read_period_instant(*object, "c"), std::nullopt);
  EXPECT_EQ(usage::read_period_instant(*object, "d"), 18446744073709551615.0);
  EXPECT_EQ(usage::read_period_instant(*object, "missing"), std::nullopt);
  // The kind is read through a pointer to the value, and a null pointer gives no kind instead of
  // being dereferenced. The text must match exactly: the trailing space in "calendar " is enough
  // to refuse it.
  EXPECT_EQ(usage::read_period_kind(object->find("k")), PeriodKind::calendar);
  EXPECT_EQ(usage::read_period_kind(object->find("t")), PeriodKind::transition);
  EXPECT_EQ(usage::read_period_kind(object->find("x")), std::nullopt);
  EXPECT_EQ(usage::read_period_kind(nullptr), std::nullopt);
}

}  // namespace
