#include "core/updater/nsis/path_rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace desktop_core::updater::nsis {
namespace {

using util::io::ErrorKind;
using util::io::IoError;
using Strings = std::vector<std::string>;
using Answer = std::optional<std::string>;

TEST(InstallerArgs, TheDirectoryLastAndUnquoted) {
  const std::string dir = "C:\\Users\\a\\AppData\\Local\\Velquarin";
  EXPECT_EQ(installer_args(false, dir), "/P /UPDATE /R /D=" + dir);
  EXPECT_EQ(installer_args(true, dir), "/P /UPDATE /D=" + dir);
  EXPECT_EQ(installer_args(false, "D:\\Caf\xc3\xa9 \xc2\xa0x"), "/P /UPDATE /R /D=D:\\Caf\xc3\xa9 \xc2\xa0x");
  for (const std::string_view refused :
       {"", "C:\\Users\\a:b", "C:/Users/a", ":\\Users", "C:\\a|b", "C:\\a\"b", "C:\\%TEMP%", "C:\\a*", "C:\\a<b",
        "C:\\a>b", "C:\\a?", "C:\\a\tb", "C:\\a\x7f", "C:\\a\xc2\x85", "C:\\a\xff"}) {
    EXPECT_EQ(installer_args(false, refused), std::nullopt) << refused;
    EXPECT_EQ(installer_args(true, refused), std::nullopt) << refused;
  }
}

TEST(UninstallArgs, TheOldBuildsDirectoryOrCode5) {
  EXPECT_EQ(uninstall_args("D:\\Apps\\Old"), "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=D:\\Apps\\Old");
  EXPECT_EQ(uninstall_args("d:\\x"), "/S /KEEP_APP_DATA /currentuser --keep-shortcuts _?=d:\\x");
  for (const std::string_view refused : {"D:\\", "D:/Apps", "D:\\a--b", "D:\\Apps\\x /D=y", "D:\\Apps\\x /d=y",
                                         "D:\\Apps\\", "D:\\Apps\\\\Old", "1:\\Apps", "D:", "D:\\CON", "D:\\Old."}) {
    const auto answer = uninstall_args(refused);
    ASSERT_FALSE(answer.has_value()) << refused;
    EXPECT_EQ(static_cast<int>(answer.error()), 5) << refused;
  }
}

TEST(SplitCommandLine, TheExecutableOfAnUninstallCommand) {
  const std::pair<std::string_view, Answer> table[] = {
      {"\"C:\\Program Files\\Old\\Uninstall Old.exe\" /currentuser", "C:\\Program Files\\Old\\Uninstall Old.exe"},
      {"\"C:\\Program Files\\Old\\Uninstall Old.exe\"", "C:\\Program Files\\Old\\Uninstall Old.exe"},
      {"C:\\Old\\Uninstall.EXE /S", "C:\\Old\\Uninstall.EXE"},
      {"C:\\Old\\Uninstall.exe", "C:\\Old\\Uninstall.exe"},
      {"C:\\Old\\Un.exe.exe /S", "C:\\Old\\Un.exe.exe"},
      {"C:\\Program Files\\Old.exe x", "C:\\Program Files\\Old.exe"},
      {"\"\" /S", std::nullopt},
      {"\"C:\\Old\\Uninstall.exe\"x", std::nullopt},
      {"\"C:\\Old\\Uninstall.exe", std::nullopt},
      {"\"C:\\Old\\Uninstall.bat\" /S", std::nullopt},
      {"C:\\Old\\Uninstall.exe /S \"x\"", std::nullopt},
      {"C:\\Old\\Uninstall.exe\t/S", std::nullopt},
      {"Uninstall.exe /S", std::nullopt},
      {"C:\\..\\Uninstall.exe", std::nullopt},
      {"C:\\Old\\Uninstall", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [command, executable] : table) EXPECT_EQ(split_command_line(command), executable) << command;
}

// Canonical forms from a table; a path not in it is its own canonical form.
struct Canonical {
  std::map<std::string, std::expected<std::string, IoError>> forms;
  Canonicalise fn() const {
    return [this](const std::string& path) -> std::expected<std::string, IoError> {
      const auto found = forms.find(path);
      return found == forms.end() ? std::expected<std::string, IoError>(path) : found->second;
    };
  }
};

std::expected<std::string, IoError> failing(ErrorKind kind) { return std::unexpected(IoError(kind)); }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ValidateInstallDir, TheRecordedLocationOfTheRunningProgram) {
  const std::string dir = "C:\\Users\\a\\AppData\\Local\\Velquarin";
  const std::string exe = dir + "\\VelquarinDesktop.exe";
  struct Case {
    std::string what;
    std::optional<std::string> location;
    std::string exe;
    std::map<std::string, std::expected<std::string, IoError>> forms;
    std::expected<std::string, InstallDirClass> answer;
  };
  using enum InstallDirClass;
  const auto refused_as = [](InstallDirClass c) { return std::expected<std::string, InstallDirClass>(std::unexpect, c); };
  // 238 UTF-16 units in 473 bytes, and with a character outside the basic plane counted twice.
  const std::string units_238 = "C:\\" + repeat("\xc3\xa9", 235);
  const std::string astral_238 = "C:\\\xf0\x9f\x98\x80" + repeat("a", 233);
  const Case cases[] = {
      {"installed", dir, exe, {}, dir},
      {"quoted", "\"" + dir + "\"", exe, {}, dir},
      {"canonical form differs only in case", dir, exe,
       {{dir, "c:\\users\\A\\appdata\\local\\VELQUARIN"}, {exe, "C:\\USERS\\a\\AppData\\Local\\Velquarin\\velquarindesktop.EXE"}},
       dir},
      {"238 units", units_238, units_238 + "\\VelquarinDesktop.exe", {}, units_238},
      {"238 units with a pair", astral_238, astral_238 + "\\VelquarinDesktop.exe", {}, astral_238},
      {"no location", std::nullopt, exe, {}, refused_as(no_location)},
      {"empty", "", exe, {}, refused_as(refused)},
      {"a quote alone", "\"", exe, {}, refused_as(refused)},
      {"an opening quote only", "\"" + dir, exe, {}, refused_as(refused)},
      {"239 units", units_238 + "\xc3\xa9", units_238 + "\xc3\xa9\\VelquarinDesktop.exe", {}, refused_as(refused)},
      {"239 units with a pair", astral_238 + "a", astral_238 + "a\\VelquarinDesktop.exe", {}, refused_as(refused)},
      {"the root", "C:\\", "C:\\VelquarinDesktop.exe", {}, refused_as(refused)},
      {"percent", "C:\\%LOCALAPPDATA%\\Velquarin", exe, {}, refused_as(refused)},
      {"trailing separator", dir + "\\", exe, {}, refused_as(refused)},
      {"forward slashes", "C:/Users/a", exe, {}, refused_as(refused)},
      {"no drive", "\\\\server\\share\\Velquarin", exe, {}, refused_as(refused)},
      {"a device name", "C:\\Apps\\con", exe, {}, refused_as(refused)},
      {"not UTF-8", "C:\\Apps\\\xff", exe, {}, refused_as(refused)},
      {"canonical form elsewhere", dir, exe, {{dir, "D:\\Velquarin"}}, refused_as(refused)},
      {"location gone", dir, exe, {{dir, failing(ErrorKind::NotFound)}}, refused_as(refused)},
      {"location unreadable for now", dir, exe, {{dir, failing(ErrorKind::PermissionDenied)}}, refused_as(transient)},
      {"executable name refused", dir, exe, {{exe, failing(ErrorKind::InvalidFilename)}}, refused_as(refused)},
      {"executable unreadable for now", dir, exe, {{exe, failing(ErrorKind::TimedOut)}}, refused_as(transient)},
      {"another copy runs", dir, "C:\\Users\\a\\Downloads\\VelquarinDesktop.exe", {}, refused_as(not_running_here)},
      {"another program runs", dir, dir + "\\Other.exe", {}, refused_as(not_running_here)},
  };
  for (const auto& c : cases) {
    Canonical canonical{c.forms};
    EXPECT_EQ(validate_install_dir(c.location, c.exe, canonical.fn()), c.answer) << c.what;
  }
}

TEST(NormalizePath, DriveFormSingleBackslashes) {
  const std::pair<std::string_view, Answer> table[] = {
      {"\\\\?\\C:\\a//b/./c/", "C:\\a\\b\\c"},
      // The prefix goes only before a letter, ":" and "\": what follows is then no drive path.
      {"\\\\?\\C:/a//b/./c/", std::nullopt},
      {"C:\\", "C:\\"},
      {"c:/", "c:\\"},
      {"C:\\.\\a", "C:\\a"},
      {"c:\\x\\y.", std::nullopt},
      {"c:\\x \\y", std::nullopt},
      {"C:\\a\\..\\b", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"\\\\?\\UNC\\server\\share", std::nullopt},
      {"C:", std::nullopt},
      {"C:a", std::nullopt},
      {std::string_view("C:\\a\0b", 6), std::nullopt},
  };
  for (const auto& [path, normal] : table) EXPECT_EQ(normalize_path(path), normal) << path;
  EXPECT_TRUE(is_drive_path("C:/a"));
  EXPECT_FALSE(is_drive_path("C:\\a\\.."));
  EXPECT_EQ(path_components("\\\\?\\C:\\a/b"), (Strings{"C:", "a", "b"}));
  EXPECT_EQ(path_components("C:\\"), (Strings{"C:"}));
  EXPECT_EQ(path_components("C:\\a."), std::nullopt);
}

TEST(PathRelations, ComponentsIgnoreCaseTextsDoNot) {
  EXPECT_TRUE(paths_equal("C:\\A\\b", "c:/a/B/"));
  EXPECT_FALSE(paths_equal("C:\\A\\b", "C:\\A\\b\\c"));
  EXPECT_FALSE(paths_equal("C:\\A\\b.", "C:\\A\\b."));
  EXPECT_TRUE(path_is_ancestor("C:\\A", "c:\\a\\b"));
  EXPECT_TRUE(path_is_ancestor("C:\\", "C:\\x"));
  EXPECT_FALSE(path_is_ancestor("C:\\a", "C:\\a"));
  EXPECT_FALSE(path_is_ancestor("C:\\App", "C:\\AppData"));
  EXPECT_TRUE(is_plain_path("C:\\Windows\\System32"));
  for (const std::string_view refused : {"C:\\", "C:/x", "\\\\server\\x", "C:\\a\\", "C:\\a\\\\b", "C:\\a/b"}) {
    EXPECT_FALSE(is_plain_path(refused)) << refused;
  }

  EXPECT_FALSE(path_within("C:\\App", "C:\\AppData\\x"));
  EXPECT_TRUE(paths_overlap("C:\\App", "C:\\AppData\\x"));
  EXPECT_TRUE(path_within("C:\\", "C:\\x"));
  EXPECT_FALSE(path_within("C:\\App", "c:\\App\\x"));  // case counts
  EXPECT_TRUE(path_within("C:\\App", "\\\\?\\C:\\App\\x"));
  EXPECT_FALSE(path_within("C:\\App", "C:\\App"));
  EXPECT_FALSE(paths_overlap("C:\\App", "c:\\App"));
  EXPECT_TRUE(paths_overlap("C:\\App", "C:\\a\\..\\b"));  // does not normalise

  EXPECT_TRUE(path_overlaps_any("C:\\", Strings{}));
  EXPECT_TRUE(path_overlaps_any("C:\\App", Strings{"C:\\App\\data"}));
  EXPECT_FALSE(path_overlaps_any("C:\\App", Strings{"C:\\"}));
  EXPECT_TRUE(path_overlaps_any("C:\\App\\", Strings{"C:/App"}));
  EXPECT_FALSE(path_overlaps_any("C:\\App", Strings{"C:\\AppData", "c:\\App", "C:\\x\\..\\y"}));
  EXPECT_TRUE(path_overlaps_any("C:\\x.", Strings{}));
}

TEST(CheckLayout, TheCodesInTheirOrder) {
  const auto base = [] {
    LayoutCheck check;
    check.roots = {"C:\\Apps\\Old", "C:\\Apps\\Old"};
    check.others = {"C:\\Users\\a\\Velquarin", "C:\\Users\\a\\Velquarin"};
    check.protected_paths = {"C:\\Users\\a", "C:\\Program Files"};
    check.members = {"C:\\Apps\\Old\\Uninstall.exe", "C:\\Apps\\Old\\Uninstall.exe"};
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
      {"a root does not normalise", [](LayoutCheck& c) { c.roots[1] = "C:\\Apps\\Old."; }, unsound},
      {"an other does not normalise", [](LayoutCheck& c) { c.others[0] = "Velquarin"; }, unsound},
      {"first member missing", [](LayoutCheck& c) { c.members[0].reset(); }, first_member_missing},
      {"second member missing", [](LayoutCheck& c) { c.members[1].reset(); }, unsound},
      {"first member outside", [](LayoutCheck& c) { c.members[0] = "C:\\Apps\\Older\\Uninstall.exe"; }, unsound},
      {"second member in the other case", [](LayoutCheck& c) { c.members[1] = "c:\\apps\\old\\Uninstall.exe"; },
       unsound},
      {"a drive root", [](LayoutCheck& c) {
         c.roots = {"D:\\", "D:\\"};
         c.members = {"D:\\Uninstall.exe", "D:\\Uninstall.exe"};
       }, protected_overlap},
      {"a root above a protected path", [](LayoutCheck& c) {
         c.roots[1] = "C:\\Users";
         c.members[1] = "C:\\Users\\Uninstall.exe";
       }, protected_overlap},
      {"a root inside a protected path", [](LayoutCheck& c) {
         c.roots = {"C:\\Users\\a\\Old", "C:\\Users\\a\\Old"};
         c.members = {"C:\\Users\\a\\Old\\u.exe", "C:\\Users\\a\\Old\\u.exe"};
       }, acceptable},
      {"a root sharing a prefix with an other", [](LayoutCheck& c) { c.others[1] = "C:\\Apps\\Old2"; }, prefix_overlap},
      {"directories only", [](LayoutCheck& c) {
         c.directories_only = true;
         c.roots = {"D:\\", "D:\\"};
         c.members = {std::nullopt, std::nullopt};
       }, acceptable},
      {"directories only still overlap", [](LayoutCheck& c) {
         c.directories_only = true;
         c.others[0] = "C:\\Apps";
       }, prefix_overlap},
  };
  for (const auto& c : cases) {
    auto check = base();
    c.change(check);
    EXPECT_EQ(static_cast<int>(check_layout(check)), static_cast<int>(c.result)) << c.what;
  }
}

TEST(TextEqualIgnoringCase, OneCharacterForOneCharacter) {
  const std::tuple<std::string_view, std::string_view, bool> table[] = {
      {"C:\\Users", "c:\\USERS", true},
      {"\xc3\x84rger", "\xc3\xa4RGER", true},          // Ä, ä
      {"\xce\xa3", "\xcf\x83", true},                  // Σ, σ
      {"\xe2\x84\xaa", "k", true},                     // the Kelvin sign lowers to k
      {"\xc4\xb0", "i", false},                        // İ lowers to two characters: kept as it is
      {"\xc4\xb0", "\xc4\xb0", true},
      {"Stra\xc3\x9f" "e", "STRASSE", false},          // ß has no one-character upper form to meet
      {"\xcf\x82", "\xce\xa3", false},                 // final ς is its own lower case
      {"ab", "abc", false},
      {"", "", true},
      {"a\xff", "a\xff", true},                        // not UTF-8: the bytes decide
      {"A\xff", "a\xff", false},
  };
  for (const auto& [a, b, equal] : table) {
    EXPECT_EQ(text_equal_ignoring_case(a, b), equal) << a << " / " << b;
    EXPECT_EQ(text_equal_ignoring_case(b, a), equal) << b << " / " << a;
  }
}

TEST(SmallRules, TagsErrorClassesAndPairs) {
  EXPECT_TRUE(is_tag16("0f3a9c2e71b4d685"));
  for (const std::string_view refused : {"0F3A9C2E71B4D685", "0f3a9c2e71b4d68", "0f3a9c2e71b4d6851", "0f3a9c2e71b4d68g"})
    EXPECT_FALSE(is_tag16(refused)) << refused;

  for (const auto kind : {ErrorKind::NotFound, ErrorKind::InvalidInput, ErrorKind::InvalidFilename})
    EXPECT_EQ(classify_io_error(IoError(kind)), InstallDirClass::refused);
  for (const auto kind : {ErrorKind::PermissionDenied, ErrorKind::InvalidData, ErrorKind::Other})
    EXPECT_EQ(classify_io_error(IoError(kind)), InstallDirClass::transient);

  const std::vector<std::pair<std::string, std::string>> pairs = {{"Key", "1"}, {"key", "2"}, {"key", "3"}};
  EXPECT_EQ(lookup_pair(pairs, "key"), "2");
  EXPECT_EQ(lookup_pair(pairs, "KEY"), std::nullopt);
}

}  // namespace
}  // namespace desktop_core::updater::nsis
