/*
 * Checks that clock arithmetic clamps instead of overflowing: sums stop at the two ends of the
 * Instant range, a span outside what a Duration can hold becomes its largest or smallest value,
 * and the time left is zero once the deadline has passed.
 */
#include "core/rt/deadline.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace rt = desktop_core::rt;
using namespace std::chrono_literals;

namespace {

TEST(Deadline, ArithmeticSaturatesAtBothEnds) {
  const rt::Instant mid(std::chrono::hours(1));
  struct Case {
    const char* name;
    rt::Instant from;
    rt::Duration by;
    rt::Instant expected;
  };
  const Case cases[] = {
      {"plain", mid, 5s, mid + 5s},
      {"never plus a second", rt::kNever, 1s, rt::kNever},
      {"near the end", rt::kNever - 1s, 2s, rt::kNever},
      {"huge step", mid, rt::Duration::max(), rt::kNever},
      {"below the start", rt::Instant::min() + 1s, -2s, rt::Instant::min()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rt::saturating_add(c.from, c.by), c.expected);
  }
  EXPECT_EQ(rt::deadline_after(mid, std::chrono::hours::max()), rt::kNever);
  EXPECT_EQ(rt::deadline_after(mid, std::chrono::duration<double>(1e300)), rt::kNever);
  EXPECT_EQ(rt::saturating_duration(std::chrono::hours::min()), rt::Duration::min());
}

TEST(Deadline, RemainingIsZeroOncePassedAndNeverOverflows) {
  const rt::Instant now(std::chrono::hours(1));
  EXPECT_EQ(rt::remaining(now, now + 3s), rt::Duration(3s));
  EXPECT_EQ(rt::remaining(now, now), rt::Duration::zero());
  EXPECT_EQ(rt::remaining(now, now - 3s), rt::Duration::zero());
  // The gap from the lowest instant to kNever is wider than a Duration can hold, so the result
  // clamps to the largest one instead of wrapping to a negative span.
  EXPECT_EQ(rt::remaining(rt::Instant::min(), rt::kNever), rt::Duration::max());
  EXPECT_EQ(rt::earlier(now, rt::kNever), now);
}

}  // namespace
