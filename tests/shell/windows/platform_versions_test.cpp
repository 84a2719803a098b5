// The platform versions the diagnostics show: the probe's three numbers in decimal, nothing when the probe or the
// reader gives nothing.

#include "shell/windows/commands/platform_versions.hpp"

#include <gtest/gtest.h>

#include "build_settings.hpp"

namespace velquarin_desktop_lib::windows::commands {
namespace {

TEST(PlatformVersions, TheProbesNumbersAreWrittenInDecimalAndNothingStaysNothing) {
  struct Case {
    std::optional<OsVersion> os;
    std::optional<std::string> webview;
    PlatformVersions read;
  };
  const std::vector<Case> cases = {
      {OsVersion{10, 0, 26100}, "2.40.5", {"10.0.26100", "2.40.5"}},
      {OsVersion{0, 0, 0}, std::nullopt, {"0.0.0", std::nullopt}},
      {OsVersion{18446744073709551615u, 7, 1}, std::nullopt, {"18446744073709551615.7.1", std::nullopt}},
      {std::nullopt, "2.40.5", {std::nullopt, "2.40.5"}},
  };
  for (const auto& c : cases) {
    const PlatformVersionsProvider provider([&] { return c.os; }, [&] { return c.webview; });
    EXPECT_EQ(provider.read(), c.read) << c.read.os.value_or("(none)");
  }
  // Empty functions read as nothing; so does the probe of a build without the environment checks.
  EXPECT_EQ(PlatformVersionsProvider(nullptr, nullptr).read(), PlatformVersions{});
  EXPECT_EQ(PlatformVersionsProvider(no_os_version, nullptr).read(), PlatformVersions{});
  // The program's probe: the Windows version this build reports.
  EXPECT_EQ(PlatformVersionsProvider(import_env::os_version, nullptr).read().os,
            os_version_text(*import_env::parse_ver_output(build_settings::kWindowsVersion)));
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::commands
