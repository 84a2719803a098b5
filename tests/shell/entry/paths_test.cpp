/*
 * Checks how the data roots are derived from environment variables, and a few rules about paths. A
 * map stands in for the process environment, so each case sets its variables without touching the
 * real ones. The rows fix the order of choice: an absolute Windows root wins, then an absolute XDG
 * folder, then a folder under an absolute HOME, and failing these the root stays empty. The prefix
 * test works on text alone, while the last one needs real files.
 */
#include "shell/paths.hpp"

#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib {
namespace {

using paths::EnvRoots;

EnvRoots roots_of(std::map<std::string, std::string> env) {
  // A missing name answers nullopt, which keeps an unset variable apart from one set to an empty
  // string.
  return EnvRoots::from([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(EnvRoots, KeepOnlyAbsoluteRoots) {
  struct Case {
    std::optional<std::string> value;
    bool kept;
  };
  // Windows and POSIX forms both count, whatever the host. C:/Users is refused for its forward
  // slash, and 1:\x because a digit is no drive letter.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},           {"relative/dir", false}, {"./x", false},
      {"/home/u/.local", true}, {"C:\\Users\\u", true}, {"c:\\x", true},       {"C:/Users", false},
      {"\\\\server\\share", true}, {"\\\\?\\C:\\x", true}, {"1:\\x", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> env;
    if (c.value) env["APPDATA"] = *c.value;
    EXPECT_EQ(roots_of(env).data_root.has_value(), c.kept) << c.value.value_or("(unset)");
  }
  auto roots = roots_of({{"LOCALAPPDATA", "/state"}});
  EXPECT_FALSE(roots.data_root);
  EXPECT_EQ(roots.local_data_root, std::filesystem::path("/state"));
  EXPECT_EQ(paths::data_dir("/r", "app.velquarin.desktop"), std::filesystem::path("/r/app.velquarin.desktop"));
  EXPECT_EQ(paths::older_migration_marker(paths::older_profile_dir("/r")),
            std::filesystem::path("/r/Velquarin/zelmo-migration.json"));
}

TEST(EnvRoots, UnsetWindowsRootsFallBackOnTheXdgFolders) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::filesystem::path> data_root;
    std::optional<std::filesystem::path> local_data_root;
  };
  // The two roots are settled separately: in the row with APPDATA set to /roam, the data root
  // ignores XDG_DATA_HOME while the local root still comes from HOME.
  const std::vector<Case> cases = {
      {{{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.local/state"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg/data"}, {"XDG_STATE_HOME", "/xdg/state"}},
       "/xdg/data", "/xdg/state"},
      // A relative XDG value is ignored, as the XDG rules say.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", ""}},
       "/home/u/.local/share", "/home/u/.local/state"},
      {{{"HOME", "/home/u"}, {"APPDATA", "/roam"}, {"XDG_DATA_HOME", "/xdg/data"}}, "/roam", "/home/u/.local/state"},
      {{{"XDG_DATA_HOME", "/xdg/data"}}, "/xdg/data", std::nullopt},
      {{{"HOME", "relative"}}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto roots = roots_of(c.env);
    EXPECT_EQ(roots.data_root, c.data_root);
    EXPECT_EQ(roots.local_data_root, c.local_data_root);
  }
}

TEST(Paths, StripTheVerbatimPrefixOnlyBeforeADrive) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Program Files\\Velquarin"), "C:\\Program Files\\Velquarin");
  // Without its prefix this would read UNC\server\share, a relative path, so it stays whole.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share"), "\\\\?\\UNC\\server\\share");
  EXPECT_EQ(strip_verbatim_prefix("C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:"), "\\\\?\\C:");
}

TEST(Paths, APathMayExistUnlessItIsSurelyAbsent) {
  vq_test::TempDir tmp;
  EXPECT_TRUE(path_may_exist(tmp.path()));
  EXPECT_FALSE(path_may_exist(tmp / "missing"));
  // The target is never created, so a check that followed the link would find nothing.
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_TRUE(path_may_exist(tmp / "dangling"));  // the link itself is there
}

}  // namespace
}  // namespace velquarin_desktop_lib
