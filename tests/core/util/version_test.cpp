/*
 * Checks that the version parser accepts only the canonical three-number form, and that its values
 * compare by number and format back unchanged.
 */
#include "core/util/version.hpp"

#include <gtest/gtest.h>

using desktop_core::util::version::Version;

TEST(Version, ParsesCanonicalTextsAndFormatsThemBack) {
  for (std::string_view text : {"0.0.0", "3.0.2", "10.20.30", "4294967295.0.1"}) {
    auto version = Version::parse(text);
    ASSERT_TRUE(version.has_value()) << text;
    EXPECT_EQ(version->fmt(), text);
  }
  EXPECT_EQ(Version::parse("3.0.2"), (Version{3, 0, 2}));
  EXPECT_LT(*Version::parse("3.0.10"), *Version::parse("3.1.0"));
}

TEST(Version, RefusesEverythingElse) {
  // The number limit is 32 bits unsigned: 4294967295 parses above, 4294967296 is refused here.
  // Leading zeros, signs, and spaces or a newline around the text fail too.
  for (std::string_view text :
       {"", "3", "3.0", "3.0.2.1", "03.0.2", "1.02.3", "1..3", "1.2.", ".1.2", "v3.0.2", "3.0.2-rc1", " 1.2.3",
        "1.2.3 ", "+1.2.3", "1.-2.3", "4294967296.0.0", "0.0.99999999999", "1.2.3\n", "..", "a.b.c"}) {
    EXPECT_FALSE(Version::parse(text).has_value()) << '"' << text << '"';
  }
}
