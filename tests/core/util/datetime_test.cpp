/*
 * Checks the date-time reader, its helpers and the UTC stamp writer. Accepted texts become
 * milliseconds since 1970 in UTC, negative before it, and a text of another form gives no value.
 * The last test joins both directions: it writes a stamp and reads it back.
 */
#include "core/util/datetime.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace dt = desktop_core::util::datetime;

TEST(DateTime, ReadsTheAcceptedForms) {
  struct Case {
    std::string_view text;
    double ms;
  };
  // Milliseconds in a day. An offset is subtracted: 00:00:01.5 at +01:00 is 1500 - 3600000 =
  // -3598500. Digits past the third are cut off, not rounded, so .999999 gives 999.
  constexpr double kDay = 86'400'000;
  const Case cases[] = {
      {"1970-01-01", 0},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01 00:00:01.5+01:00", -3'598'500},
      {"1970-01-02T00:00", kDay},
      {"1970-01-01T00:00Z", 0},
      {"1970-01-01T00:00-00:30", 1'800'000},
      {"1970-01-01T00:00:00.25Z", 250},
      {"1970-01-01T00:00:00.1234Z", 123},
      {"1970-01-01T00:00:00.999999", 999},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-02-30", 19'783 * kDay},  // runs into 2024-03-01
      {"2024-03-01", 19'783 * kDay},
      {"2024-01-01T24:00", 19'724 * kDay},  // the start of 2024-01-02
      {"2024-01-02", 19'724 * kDay},
      {"2000-02-29T12:00:00+12:00", 11'016 * kDay},
      {"0000-03-01", -719'468 * kDay},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dt::is_date_time(c.text), std::optional<double>(c.ms)) << c.text;
  }
}

TEST(DateTime, RefusesOtherTexts) {
  for (std::string_view text : {
           "", "2024-1-01", "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32", "2024/01/01", "2024-01-01T",
           "2024-01-01T12", "2024-01-01T12:0", "2024-01-01X12:00", "2024-01-01T12-00", "2024-01-01T24:00:00.001",
           "2024-01-01T24:01", "2024-01-01T24:00:01", "2024-01-01T23:60", "2024-01-01T23:59:60",
           "2024-01-01T12:00+0100", "2024-01-01T12:00+24:00", "2024-01-01T12:00+01:60", "2024-01-01T12:00Zx",
           "2024-01-01T12:00:00.", "2024-01-01T12:00:00.Z", "2024-01-01T12:00.5", "2024-01-01T12:00:5",
           "2024-01-01T12:00 ", "2024-01-01 ", "abcd-01-01"}) {
    EXPECT_FALSE(dt::is_date_time(text).has_value()) << '"' << text << '"';
  }
}

TEST(DateTime, FractionCountsOnlyTheFirstThreeDigits) {
  EXPECT_EQ(dt::read_fraction_ms("5", 0), std::make_pair(500u, std::size_t{1}));
  EXPECT_EQ(dt::read_fraction_ms("25", 0), std::make_pair(250u, std::size_t{2}));
  // The second value is the index just after the last digit, not a count: four digits read from
  // index 1 end at 5, where the Z stands.
  EXPECT_EQ(dt::read_fraction_ms(".1234Z", 1), std::make_pair(123u, std::size_t{5}));
  EXPECT_EQ(dt::days_from_civil(1970, 1), 0);
  EXPECT_EQ(dt::days_from_civil(2024, 3), 19'783);
  // The month counts from 1 and the result is its first day, so December 1969 begins 31 days
  // before the epoch.
  EXPECT_EQ(dt::days_from_civil(1969, 12), -31);
}

TEST(DateTime, UtcStampReadsBackAsTheSameInstant) {
  EXPECT_EQ(dt::utc_stamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(dt::utc_stamp(1'793'882'096'789), "2026-11-05T12:34:56.789Z");
  // The largest 64-bit value: the year grows past four digits instead of wrapping or being cut.
  EXPECT_EQ(dt::utc_stamp(18'446'744'073'709'551'615u), "584556019-04-03T14:25:51.615Z");
  // Every 1009th day up to the last four-digit year, at a moving time of day.
  constexpr std::uint64_t kDay = 86'400'000;
  for (std::uint64_t day = 0, n = 0; day < 2'932'897; day += 1009, ++n) {
    // The time of day moves on by an hour and 7 ms each round, so hours and milliseconds both
    // vary; n = 24 gives 86400168 % kDay = 168. These values stay far below 2^53, so the cast to
    // double is exact.
    const std::uint64_t ms = day * kDay + (n * 3'600'007) % kDay;
    EXPECT_EQ(dt::is_date_time(dt::utc_stamp(ms)), std::optional<double>(static_cast<double>(ms))) << ms;
  }
}
