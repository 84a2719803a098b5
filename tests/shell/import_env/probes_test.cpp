/*
 * Runs MachineOsProbe with scripted sources for the OS version and the web view's version text,
 * and compares its two verdicts with tables. The platform flag chooses the rule: on Windows the
 * lowest version accepted is 10.0.17763, elsewhere 12.0.0 is too old and 13.0.0 passes. An empty
 * verdict means the check passed, a code says why it did not.
 */
#include "shell/import_env/probes.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace velquarin_desktop_lib::import_env {
namespace {

using desktop_core::import::checks::CheckCode;
using desktop_core::import::checks::Verdict;

struct OsCase {
  std::optional<OsVersion> version;
  bool windows;
  Verdict verdict;
};

TEST(MachineOsProbe, ReadsTheOsVersionUnderThePlatformsRule) {
  // One more than 32 bits hold. Cut to 32 bits, build kHuge + 5 would be 5, below 17763, and major
  // kHuge would be 0, so both would wrongly be too old.
  constexpr std::uint64_t kHuge = std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1;
  const OsCase cases[] = {
      {OsVersion{10, 0, 17762}, true, CheckCode::os_too_old},
      {OsVersion{10, 0, 17763}, true, std::nullopt},
      {OsVersion{11, 0, 0}, true, std::nullopt},
      {OsVersion{6, 3, 9600}, true, CheckCode::os_too_old},
      {std::nullopt, true, CheckCode::os_unknown},
      // A build past 32 bits is newer, never a small number cut from it.
      {OsVersion{10, 0, kHuge + 5}, true, std::nullopt},
      {OsVersion{kHuge, 0, 0}, true, std::nullopt},
      {OsVersion{12, 0, 0}, false, CheckCode::os_too_old},
      {OsVersion{13, 0, 0}, false, std::nullopt},
  };
  for (const OsCase& c : cases) {
    MachineOsProbe probe([&] { return c.version; }, [] { return std::optional<std::string>("2.40.5"); }, c.windows);
    EXPECT_EQ(probe.os_version_verdict(), c.verdict)
        << (c.version ? c.version->major : 0) << "." << (c.version ? c.version->build : 0) << " windows "
        << c.windows;
  }
}

TEST(MachineOsProbe, TheWebViewIsMissingWithoutAVersionTextAndUncheckedOffWindows) {
  struct Case {
    std::optional<std::string> text;
    bool windows;
    // Two layers: an empty outer optional means the check was not made, an empty inner verdict
    // that it passed.
    std::optional<Verdict> verdict;
  };
  const Case cases[] = {
      {"2.40.5", true, Verdict{}},
      {std::nullopt, true, Verdict{CheckCode::webview_missing}},
      {" \t", true, Verdict{CheckCode::webview_missing}},
      {std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    int reads = 0;
    MachineOsProbe probe([] { return std::optional<OsVersion>(OsVersion{10, 0, 19045}); },
                         [&] {
                           ++reads;
                           return c.text;
                         },
                         c.windows);
    EXPECT_EQ(probe.webview_verdict(), c.verdict) << c.text.value_or("<none>") << " windows " << c.windows;
    // Off Windows the version text is not even read.
    EXPECT_EQ(reads, c.windows ? 1 : 0);
  }
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
