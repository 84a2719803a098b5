// The derived event ids (fixed texts for known facts, their version and variant digits, the zero separators that
// keep parts apart) and the cohort bucket of a device id as held.

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "core/analytics/event_id.hpp"

namespace {

namespace an = desktop_core::analytics;

constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kLaunch = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST(EventIds, TheSameFactsGiveTheSameIdAndOtherFactsAnother) {
  EXPECT_EQ(an::derive_event_id("app_start", kDevice, {kLaunch}), "476beec6-86ad-8f82-b299-e92c0929b18d");
  EXPECT_EQ(an::derive_event_id("worker_error", kDevice, {kLaunch, "crash_loop"}),
            "e2e382fe-6bc3-870c-9eeb-f331fb6b8842");
  EXPECT_EQ(an::derive_event_id("worker_error", kDevice, {kLaunch, "crash_loop"}),
            an::derive_event_id("worker_error", kDevice, {kLaunch, "crash_loop"}));

  // Each byte fed counts, and the zero separators keep the parts apart.
  const std::set<std::string> ids = {
      an::derive_event_id("app_start", "ab", {"c"}),   an::derive_event_id("app_start", "a", {"bc"}),
      an::derive_event_id("app_start", "abc"),         an::derive_event_id("app_startab", "c"),
      an::derive_event_id("app_start", "ab", {"c", ""}), an::derive_event_id("update_failed", "ab", {"c"}),
  };
  EXPECT_EQ(ids.size(), 6u);
}

TEST(EventIds, EveryIdIsLowerCaseUuidTextOfVersion8AndVariant10) {
  std::set<char> variants;
  for (int i = 0; i < 256; ++i) {
    const std::string id = an::derive_event_id("electron_cleanup", kDevice, {std::to_string(i)});
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(id[at])) || (id[at] >= 'a' && id[at] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '8') << id;
    variants.insert(id[19]);
    EXPECT_TRUE(an::check_event_id(id)) << "the contract takes what the derivation makes: " << id;
  }
  EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

TEST(CohortBucket, IsTheFirstDigestWordModuloTenOfTheTextAsHeld) {
  EXPECT_EQ(an::cohort_bucket(""), 0);     // e3b0c442: 3820012610
  EXPECT_EQ(an::cohort_bucket("abc"), 9);  // ba7816bf: 3128432319
  EXPECT_EQ(an::cohort_bucket(kDevice), 5);
  EXPECT_EQ(an::cohort_bucket(kDevice), an::cohort_bucket(std::string(kDevice)));
  // Nothing is folded or removed: the upper-case text and the text without hyphens are other inputs.
  EXPECT_EQ(an::cohort_bucket("0F8FAD5B-D9CB-469F-A165-70867728950E"), 9);
  EXPECT_EQ(an::cohort_bucket("0f8fad5bd9cb469fa16570867728950e"), 9);

  std::set<int> buckets;
  for (int i = 0; i < 1000; ++i) {
    const int bucket = an::cohort_bucket(std::to_string(i));
    ASSERT_GE(bucket, 0);
    ASSERT_LE(bucket, 9);
    buckets.insert(bucket);
  }
  EXPECT_EQ(buckets.size(), 10u);
}

}  // namespace
