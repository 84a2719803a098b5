#include "core/updater/nsis/posix_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/updater/nsis/path_form.hpp"

namespace desktop_core::updater::nsis::posix {
namespace {

using util::io::ErrorKind;
using util::io::IoError;
using Strings = std::vector<std::string>;
using Answer = std::optional<std::string>;

// The Windows tables translated: a drive root is "/", the separator "/", and case always counts.

TEST(PosixInstallerArgs, TheDirectoryLastAndUnquoted) {
  const std::string dir = "/home/a/.local/share/Velquarin";
  EXPECT_EQ(installer_args(false, dir), "/P /UPDATE /R /D=" + dir);
  EXPECT_EQ(installer_args(true, dir), "/P /UPDATE /D=" + dir);
  EXPECT_EQ(installer_args(false, "/opt/a\\b"), "/P /UPDATE /R /D=/opt/a\\b");
  for (const std::string_view refused : {"", "/home/a:b", "C:/home", "/a|b", "/a\"b", "/%TEMP%", "/a*", "/a<b",
                                         "/a>b", "/a?", "/a\tb", "/a\xc2\x85", "/a\xff"}) {
    EXPECT_EQ(installer_args(false, refused), std::nullopt) << refused;
  }
}

TEST(PosixUninstallArgs, TheOldBuildsDirectoryOrCode5) {
  EXPECT_EQ(uninstall_args("/apps/old"), "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=/apps/old");
  for (const std::string_view refused :
       {"/", "apps/old", "/apps/a--b", "/apps/x/D=y", "/apps/x/d=y", "/apps/", "/apps//old", "/apps/con", "/old."}) {
    const auto answer = uninstall_args(refused);
    ASSERT_FALSE(answer.has_value()) << refused;
    EXPECT_EQ(static_cast<int>(answer.error()), 5) << refused;
  }
}

TEST(PosixPlainPath, ARootThenPlainNames) {
  for (const std::string_view plain : {"/a", "/usr/bin", "/opt/Old App/Uninstall.EXE"}) {
    EXPECT_TRUE(is_plain_path(plain)) << plain;
  }
  for (const std::string_view refused : {"", "/", "a/b", "//a", "/a//b", "/a/", "/a/./b", "/a/../b", "/a/con", "/a:b"}) {
    EXPECT_FALSE(is_plain_path(refused)) << refused;
  }
}

TEST(PosixSplitCommandLine, TheExecutableOfAnUninstallCommand) {
  const std::pair<std::string_view, Answer> table[] = {
      {"\"/opt/Old App/Uninstall Old.exe\" /currentuser", "/opt/Old App/Uninstall Old.exe"},
      {"/opt/old/Uninstall.EXE /S", "/opt/old/Uninstall.EXE"},
      {"/opt/old/Uninstall.exe", "/opt/old/Uninstall.exe"},
      {"\"\" /S", std::nullopt},
      {"\"/opt/old/Uninstall.exe\"x", std::nullopt},
      {"Uninstall.exe /S", std::nullopt},
      {"C:\\Old\\Uninstall.exe", std::nullopt},
      {"/opt/../Uninstall.exe", std::nullopt},
      {"/opt/old/Uninstall.exe \"x\"", std::nullopt},
  };
  for (const auto& [command, executable] : table) EXPECT_EQ(split_command_line(command), executable) << command;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(PosixValidateInstallDir, TheRecordedLocationOfTheRunningProgram) {
  const std::string dir = "/home/a/.local/share/Velquarin";
  const std::string exe = dir + "/VelquarinDesktop.exe";
  using enum InstallDirClass;
  using Result = std::expected<std::string, InstallDirClass>;
  const auto refused_as = [](InstallDirClass c) { return Result(std::unexpect, c); };
  const std::string bytes_238 = "/" + repeat("a", 237);
  struct Case {
    std::string what;
    std::optional<std::string> location;
    std::string exe;
    std::map<std::string, std::expected<std::string, IoError>> forms;
    Result answer;
  };
  const Case cases[] = {
      {"installed", dir, exe, {}, dir},
      {"quoted", "\"" + dir + "\"", exe, {}, dir},
      {"238 bytes", bytes_238, bytes_238 + "/VelquarinDesktop.exe", {}, bytes_238},
      {"239 bytes", bytes_238 + "a", bytes_238 + "a/VelquarinDesktop.exe", {}, refused_as(refused)},
      // 119 two-byte characters: few UTF-16 units, yet 239 bytes.
      {"239 bytes of 120 characters", "/" + repeat("\xc3\xa9", 119), "/x", {}, refused_as(refused)},
      {"no location", std::nullopt, exe, {}, refused_as(no_location)},
      {"empty", "", exe, {}, refused_as(refused)},
      {"the root", "/", "/VelquarinDesktop.exe", {}, refused_as(refused)},
      {"percent", "/opt/%HOME%", exe, {}, refused_as(refused)},
      {"trailing separator", dir + "/", exe, {}, refused_as(refused)},
      {"two leading separators", "//server/Velquarin", "//server/Velquarin/VelquarinDesktop.exe", {},
       refused_as(refused)},
      {"relative", "opt/Velquarin", exe, {}, refused_as(refused)},
      {"a name no Windows file may have", "/opt/a:b", "/opt/a:b/VelquarinDesktop.exe", {}, refused_as(refused)},
      {"canonical form differs only in case", dir, exe, {{dir, "/home/a/.local/share/velquarin"}},
       refused_as(refused)},
      {"executable differs only in case", dir, exe, {{exe, dir + "/velquarindesktop.exe"}},
       refused_as(not_running_here)},
      {"reached through a link", dir, exe, {{dir, "/srv/Velquarin"}}, refused_as(refused)},
      {"location gone", dir, exe, {{dir, std::unexpected(IoError(ErrorKind::NotFound))}}, refused_as(refused)},
      {"location unreadable for now", dir, exe, {{dir, std::unexpected(IoError(ErrorKind::PermissionDenied))}},
       refused_as(transient)},
      {"another copy runs", dir, "/home/a/Downloads/VelquarinDesktop.exe", {}, refused_as(not_running_here)},
  };
  for (const auto& c : cases) {
    const Canonicalise canonical = [&](const std::string& path) -> std::expected<std::string, IoError> {
      const auto found = c.forms.find(path);
      return found == c.forms.end() ? std::expected<std::string, IoError>(path) : found->second;
    };
    EXPECT_EQ(validate_install_dir(c.location, c.exe, canonical), c.answer) << c.what;
  }
}

TEST(PosixNormalizePath, RootedSingleSeparators) {
  const std::pair<std::string_view, Answer> table[] = {
      {"/a//b/./c/", "/a/b/c"},
      {"/", "/"},
      {"//a", "/a"},
      {"/x/y.", std::nullopt},
      {"/x /y", std::nullopt},
      {"/a/../b", std::nullopt},
      {"a/b", std::nullopt},
      {"C:\\a", std::nullopt},
      {std::string_view("/a\0b", 4), std::nullopt},
  };
  for (const auto& [path, normal] : table) EXPECT_EQ(normalize_path(path), normal) << path;
  EXPECT_TRUE(is_absolute_path("/a"));
  EXPECT_FALSE(is_absolute_path("/a/.."));
  EXPECT_EQ(path_components("/a/./b/"), (Strings{"a", "b"}));
  EXPECT_EQ(path_components("/"), Strings{});
}

TEST(PosixPathRelations, CaseAlwaysCounts) {
  EXPECT_TRUE(paths_equal("/A/b", "//A/b/"));
  EXPECT_FALSE(paths_equal("/A/b", "/a/B"));
  EXPECT_TRUE(path_is_ancestor("/", "/x"));
  EXPECT_TRUE(path_is_ancestor("/a", "/a/b"));
  EXPECT_FALSE(path_is_ancestor("/A", "/a/b"));
  EXPECT_FALSE(path_is_ancestor("/app", "/appdata"));
  // The one comparison that ignores ASCII case, for the checks where a miss is the unsafe answer.
  EXPECT_TRUE(path_is_ancestor_ignoring_case("/Apps/Velquarin", "/apps/velquarin/bin/Velquarin.exe"));
  EXPECT_FALSE(path_is_ancestor_ignoring_case("/apps/v", "/apps/v"));
  EXPECT_FALSE(path_is_ancestor_ignoring_case("/app", "/appdata/x"));
  EXPECT_FALSE(path_is_ancestor_ignoring_case("/Ãpp", "/Ã¤pp/x"));  // only ASCII folds

  EXPECT_FALSE(path_within("/app", "/appdata/x"));
  EXPECT_TRUE(paths_overlap("/app", "/appdata/x"));
  EXPECT_TRUE(path_within("/", "/x"));
  EXPECT_FALSE(path_within("/App", "/app/x"));
  EXPECT_FALSE(paths_overlap("/App", "/app"));

  EXPECT_TRUE(path_overlaps_any("/", Strings{}));
  EXPECT_TRUE(path_overlaps_any("/app", Strings{"/app/data"}));
  EXPECT_FALSE(path_overlaps_any("/app", Strings{"/"}));
  EXPECT_FALSE(path_overlaps_any("/app", Strings{"/appdata", "/App", "relative"}));
}

TEST(PosixCheckLayout, TheCodesInTheirOrder) {
  const auto base = [] {
    LayoutCheck check;
    check.roots = {"/apps/old", "/srv/apps/old"};
    check.others = {"/home/a/velquarin", "/home/a/velquarin"};
    check.protected_paths = {"/home/a", "/usr"};
    check.members = {"/apps/old/uninstall.exe", "/srv/apps/old/uninstall.exe"};
    return check;
  };
  struct Case {
    std::string what;
    std::function<void(LayoutCheck&)> change;
    LayoutResult result;
  };
  using enum LayoutResult;
  const Case cases[] = {
      {"acceptable", [](LayoutCheck&) {}, acceptable},
      {"an other does not normalise", [](LayoutCheck& c) { c.others[1] = "velquarin"; }, unsound},
      {"first member missing", [](LayoutCheck& c) { c.members[0].reset(); }, first_member_missing},
      {"second member missing", [](LayoutCheck& c) { c.members[1].reset(); }, unsound},
      {"second member outside its root", [](LayoutCheck& c) { c.members[1] = "/apps/old/uninstall.exe"; }, unsound},
      {"the root", [](LayoutCheck& c) {
         c.roots[0] = "/";
       }, protected_overlap},
      {"a root above a protected path", [](LayoutCheck& c) {
         c.roots[1] = "/home";
         c.members[1] = "/home/uninstall.exe";
       }, protected_overlap},
      {"a root sharing a prefix with an other", [](LayoutCheck& c) { c.others[0] = "/apps/old-copy"; }, prefix_overlap},
      {"directories only", [](LayoutCheck& c) {
         c.directories_only = true;
         c.roots[0] = "/";
         c.others = {"relative", "/x"};
       }, unsound},
  };
  for (const auto& c : cases) {
    auto check = base();
    c.change(check);
    EXPECT_EQ(static_cast<int>(posix::check_layout(check)), static_cast<int>(c.result)) << c.what;
  }
}

TEST(PathForm, EachFormAnswersItsOwnRules) {
  const PathForm& windows = windows_form();
  const PathForm& posix = posix_form();
  EXPECT_EQ(windows.installer_args(true, "C:\\V"), "/P /UPDATE /D=C:\\V");
  EXPECT_EQ(posix.installer_args(true, "C:\\V"), std::nullopt);
  EXPECT_EQ(posix.installer_args(false, "/opt/v"), "/P /UPDATE /R /D=/opt/v");
  EXPECT_EQ(windows.installer_args(false, "/opt/v"), std::nullopt);
  EXPECT_EQ(windows.uninstall_args("D:\\Old").value(), "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=D:\\Old");
  EXPECT_EQ(posix.uninstall_args("/old").value(), "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=/old");
  EXPECT_FALSE(posix.uninstall_args("D:\\Old").has_value());
  EXPECT_TRUE(windows.same_path_text("C:\\\xc3\x89t\xc3\xa9", "c:\\\xc3\xa9T\xc3\x89"));
  EXPECT_FALSE(posix.same_path_text("/\xc3\x89t\xc3\xa9", "/\xc3\xa9t\xc3\xa9"));
  EXPECT_TRUE(posix.same_path_text("/a", "/a"));
  EXPECT_TRUE(windows.paths_equal("\\\\?\\C:\\Old\\.\\App", "c:/old//app"));
  EXPECT_FALSE(windows.paths_equal("C:\\Old\\App", "/old/app"));
  EXPECT_TRUE(posix.paths_equal("/old//./app", "/old/app"));
  EXPECT_FALSE(posix.paths_equal("/old/App", "/old/app"));
  EXPECT_EQ(windows.split_command_line("\"C:\\Old\\Uninstall Velquarin.exe\" /currentuser"),
            "C:\\Old\\Uninstall Velquarin.exe");
  EXPECT_EQ(posix.split_command_line("\"C:\\Old\\Uninstall Velquarin.exe\""), std::nullopt);
  EXPECT_EQ(posix.split_command_line("\"/old/Uninstall Velquarin.exe\" /currentuser"), "/old/Uninstall Velquarin.exe");

  const Canonicalise itself = [](const std::string& path) { return std::expected<std::string, IoError>(path); };
  EXPECT_EQ(windows.validate_install_dir("C:\\V", "c:\\v\\velquarindesktop.exe", itself), "C:\\V");
  EXPECT_EQ(posix.validate_install_dir("/opt/v", "/opt/v/VelquarinDesktop.exe", itself), "/opt/v");
  EXPECT_EQ(posix.validate_install_dir("/opt/v", "/opt/V/VelquarinDesktop.exe", itself),
            (std::expected<std::string, InstallDirClass>(std::unexpect, InstallDirClass::not_running_here)));
}

}  // namespace
}  // namespace desktop_core::updater::nsis::posix
