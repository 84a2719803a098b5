/*
 * Checks that the build settings carry a known flavour and version.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"

TEST(BuildSettings, FlavourIsKnown) {
  EXPECT_TRUE(build_settings::kFlavour == "release" || build_settings::kFlavour == "dev");
  EXPECT_EQ(build_settings::kPackageVersion, "3.0.2");
}
