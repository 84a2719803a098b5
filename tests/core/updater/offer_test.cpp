/*
 * Checks how the text of a system version is parsed and how an offered version is sorted into
 * newer, not newer or too demanding for the system. The parsed form is what a manifest carries as
 * min_os, which the comparison then holds against the running system.
 */
#include "core/updater/offer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "core/updater/os_version.hpp"

namespace desktop_core::updater {
namespace {

using util::version::Version;

// Windows text must be "10.0." and one build number, other text two or three numbers, with a
// missing third read as 0. Leading zeros are refused, a plain 0 is not. 18446744073709551615 is
// the largest 64-bit value; one more is refused instead of wrapping to 0.
TEST(OsVersionText, TheTargetDecidesWhichFormsCount) {
  const struct {
    bool windows;
    std::string_view text;
    std::optional<OsVersion> parsed;
  } cases[] = {
      {true, "10.0.19045", WindowsBuild{19045}},
      {true, "10.0.0", WindowsBuild{0}},
      {true, "10.0.18446744073709551615", WindowsBuild{18446744073709551615u}},
      {true, "10.0", std::nullopt},
      {true, "10.0.1.2", std::nullopt},
      {true, "11.0.22000", std::nullopt},
      {true, "10.1.22000", std::nullopt},
      {true, "10.0.022000", std::nullopt},
      {true, "10.0.18446744073709551616", std::nullopt},
      {true, "", std::nullopt},
      {false, "13.0", OsTriple{13, 0, 0}},
      {false, "14.2.1", OsTriple{14, 2, 1}},
      {false, "14", std::nullopt},
      {false, "14.2.1.0", std::nullopt},
      {false, "14.02", std::nullopt},
      {false, "14.-2", std::nullopt},
      {false, "14. 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_version(c.windows, c.text), c.parsed) << c.text;
}

// The order must match the alternatives of OfferResult, as kind_of casts the variant's index
// straight to this.
enum class Kind { newer, not_newer, min_os_too_high };

Kind kind_of(const offer::OfferResult& result) { return static_cast<Kind>(result.index()); }

// The file name is derived from the version, so that the test can tell whether the right manifest
// came back.
fetch::UpdateManifest offering(Version version, OsVersion min_os) {
  fetch::UpdateManifest manifest;
  manifest.version = version;
  manifest.min_os = min_os;
  manifest.file_name = "Velquarin_" + version.fmt() + "_x64-setup.exe";
  return manifest;
}

// The version is judged first: 1.0.0 against 1.9.9 is not_newer even where the system is too old
// or unknown. A Windows build counts as 10.0.build, so 11.0.0 meets build 22000 although its last
// number is 0. An unknown system fails even a minimum of 0.
TEST(CompareOffer, NewerByNumberThenTheSystemMustMeetTheMinimum) {
  constexpr OsTriple k19045{10, 0, 19045};
  constexpr OsTriple k22000{10, 0, 22000};
  constexpr OsTriple k22631{10, 0, 22631};
  const struct {
    std::string_view name;
    Version offered;
    OsVersion min_os;
    std::optional<OsTriple> system;
    Kind kind;
  } cases[] = {
      {"the running version itself", {1, 9, 9}, WindowsBuild{19041}, k22631, Kind::not_newer},
      {"older", {1, 9, 8}, WindowsBuild{19041}, k22631, Kind::not_newer},
      {"numbers, not text", {1, 10, 0}, WindowsBuild{19041}, k22631, Kind::newer},
      {"a build below the minimum", {2, 0, 0}, WindowsBuild{22000}, k19045, Kind::min_os_too_high},
      {"the minimum build itself", {2, 0, 0}, WindowsBuild{22000}, k22000, Kind::newer},
      {"above the minimum", {2, 0, 0}, WindowsBuild{22000}, k22631, Kind::newer},
      {"a major above 10", {2, 0, 0}, WindowsBuild{22000}, OsTriple{11, 0, 0}, Kind::newer},
      {"an unknown system", {2, 0, 0}, WindowsBuild{0}, std::nullopt, Kind::min_os_too_high},
      {"not newer with an unknown system", {1, 9, 9}, WindowsBuild{0}, std::nullopt, Kind::not_newer},
      {"not newer with an old system", {1, 0, 0}, WindowsBuild{22000}, k19045, Kind::not_newer},
      {"a macOS minimum", {2, 0, 0}, OsTriple{13, 1, 0}, OsTriple{13, 0, 9}, Kind::min_os_too_high},
      {"a macOS minimum met", {2, 0, 0}, OsTriple{13, 1, 0}, OsTriple{14, 0, 0}, Kind::newer},
  };
  for (const auto& c : cases) {
    const auto result = offer::compare_offer(offering(c.offered, c.min_os), {1, 9, 9}, c.system);
    EXPECT_EQ(kind_of(result), c.kind) << c.name;
    if (const auto* newer = std::get_if<offer::Newer>(&result)) {
      EXPECT_EQ(newer->manifest.file_name, "Velquarin_" + c.offered.fmt() + "_x64-setup.exe") << c.name;
    }
    if (const auto* high = std::get_if<offer::MinOsTooHigh>(&result)) {
      EXPECT_EQ(high->version, c.offered) << c.name;
    }
  }
}

}  // namespace
}  // namespace desktop_core::updater
