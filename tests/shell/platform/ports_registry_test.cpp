/*
 * Checks a registry kept as a text file, in which groups stand for keys and values carry a type
 * before their data, such as sz: or dword:. The tests write that file by hand or through set_sz
 * and write_install_record, then read it through the lookup functions or as plain text. Two rules
 * run through them: records that are absent, malformed or impossible to open get different
 * answers, and a write leaves the rest of the file alone. Where a test compares the whole text, it
 * also fixes comments, order and letter case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/platform/linux/registry_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {
namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
using desktop_core::util::io::ErrorKind;

constexpr const char* kKey = "3d6f0a92-48c1-5b7e-8e24-c91f05a7d6b3";
// Both group headers end in a line break, so a case builds its file by adding value lines straight
// behind them; a group runs until the next header.
const std::string kUninstall =
    "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kKey) + "]\n";
const std::string kSoftware = "[HKCU\\Software\\" + std::string(kKey) + "]\n";

// Turns the answer into one text so that a table can hold the expected result and a failure prints
// it. The last return stands for whatever alternative is left after the three tests.
std::string answer_name(const cleanup::RecordAnswer& answer) {
  if (const auto* found = std::get_if<cleanup::UninstallRecord>(&answer)) {
    return "found " + found->install_location + " | " + found->uninstall_string;
  }
  if (std::holds_alternative<cleanup::NoRecord>(answer)) return "no record";
  if (std::holds_alternative<cleanup::InvalidRecord>(answer)) return "invalid";
  return "unreadable";
}

TEST(UninstallRecord, CombinesTheTwoValuesAsTheRegistryAnswers) {
  struct Case {
    std::string file;
    cleanup::run::InstallScope scope;
    std::string key;
    std::string expected;
  };
  const std::string command = "UninstallString=sz:/opt/old/Uninstall Velquarin.exe /currentuser\n";
  const std::string location = "InstallLocation=sz:/opt/old\n";
  // The command comes from the uninstall key and the location from the software key of the same
  // name. Without the uninstall key there is no record, even if a location is there; once that key
  // exists, a missing, empty or wrongly typed value makes the record invalid. A "!denied=" line
  // makes its group impossible to open, which gives unreadable, as do a file that does not parse,
  // a value without a type and a key name that is empty or has a backslash. In the last case \s
  // stands for a space, so the command starts with one and two spaces follow the bar.
  const Case cases[] = {
      {kUninstall + command + kSoftware + location, cleanup::run::InstallScope::user, kKey,
       "found /opt/old | /opt/old/Uninstall Velquarin.exe /currentuser"},
      {kSoftware + location, cleanup::run::InstallScope::user, kKey, "no record"},
      {kUninstall + command + kSoftware + location, cleanup::run::InstallScope::machine, kKey, "no record"},
      {kUninstall + "UninstallString=sz:\n" + kSoftware + location, cleanup::run::InstallScope::user, kKey, "invalid"},
      {kUninstall + "UninstallString=expand_sz:/opt/old/u.exe\n" + kSoftware + location, cleanup::run::InstallScope::user, kKey,
       "invalid"},
      {kUninstall + command, cleanup::run::InstallScope::user, kKey, "invalid"},
      {kUninstall + command + kSoftware, cleanup::run::InstallScope::user, kKey, "invalid"},
      {kUninstall + command + kSoftware + "InstallLocation=sz:/opt/\xff\n", cleanup::run::InstallScope::user, kKey, "invalid"},
      {kUninstall + "!denied=\n" + command + kSoftware + location, cleanup::run::InstallScope::user, kKey, "unreadable"},
      {kUninstall + command + kSoftware + "!denied=\n" + location, cleanup::run::InstallScope::user, kKey, "unreadable"},
      {kUninstall + "!denied=\n" + kSoftware, cleanup::run::InstallScope::user, kKey, "unreadable"},
      {kUninstall + command + kSoftware + location, cleanup::run::InstallScope::user, "3d6f0a92\\other", "unreadable"},
      {kUninstall + command + kSoftware + location, cleanup::run::InstallScope::user, "", "unreadable"},
      {"[broken\n", cleanup::run::InstallScope::user, kKey, "unreadable"},
      {kUninstall + "UninstallString=/opt/old/u.exe\n" + kSoftware + location, cleanup::run::InstallScope::user, kKey,
       "unreadable"},
      // Windows line ends, a comment and the key file's escapes.
      {"# the old build\r\n" + kUninstall + "UninstallString=sz:\\sC:\\\\Old\\\\u.exe\r\n" + kSoftware + location,
       cleanup::run::InstallScope::user, kKey, "found /opt/old |  C:\\Old\\u.exe"},
  };
  for (const auto& c : cases) {
    vq_test::TempDir dir;
    std::ofstream(dir / "registry.ini", std::ios::binary) << c.file;
    const RegistryStandin registry(dir / "registry.ini");
    EXPECT_EQ(answer_name(read_uninstall_record(registry, c.scope, c.key)), c.expected) << c.file;
  }
  // A registry file that does not exist counts as an empty registry, so the answer is "no record"
  // and not "unreadable".
  vq_test::TempDir empty;
  EXPECT_EQ(answer_name(read_uninstall_record(RegistryStandin(empty / "none.ini"), cleanup::run::InstallScope::user, kKey)),
            "no record");
}

TEST(UninstallRecord, KeyPresenceAndThisBuildsInstallLocation) {
  vq_test::TempDir dir;
  // The same key is open for the user and denied for the machine, so the checks below also show
  // that the scope picks the hive.
  std::ofstream(dir / "registry.ini", std::ios::binary)
      << kUninstall << "[HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" << kKey << "]\n!denied=\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\nInstallLocation=sz:/opt/v\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Dword]\nInstallLocation=dword:7\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Empty]\n"
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Locked]\n!denied=\n";
  const RegistryStandin registry(dir / "registry.ini");

  EXPECT_TRUE(uninstall_key_exists(registry, cleanup::run::InstallScope::user, kKey).value());
  // A key that cannot be opened is an error and not a plain false, which is kept for a key that is
  // absent.
  EXPECT_EQ(uninstall_key_exists(registry, cleanup::run::InstallScope::machine, kKey).error().display(),
            "the uninstall key could not be opened");
  EXPECT_FALSE(uninstall_key_exists(registry, cleanup::run::InstallScope::user, "other").value());
  EXPECT_EQ(uninstall_key_exists(registry, cleanup::run::InstallScope::user, "a/b").error().display(), "not a key name");

  EXPECT_EQ(install_location(registry, "Velquarin").value(), std::optional<std::string>("/opt/v"));
  // Key names match without regard to case, as the group is spelled "Velquarin".
  EXPECT_EQ(install_location(registry, "velquarin").value(), std::optional<std::string>("/opt/v"));
  EXPECT_EQ(install_location(registry, "Missing").value(), std::nullopt);
  // A key without the value answers like a key that is absent: empty, not an error.
  EXPECT_EQ(install_location(registry, "Empty").value(), std::nullopt);
  const auto dword = install_location(registry, "Dword");
  // The installed-app table of the login tests maps this kind to the rule reason, and other errors
  // to read_failed, so the kind matters to callers and not just the text.
  EXPECT_EQ(dword.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(dword.error().display(), "the install location is not a string");
  EXPECT_EQ(install_location(registry, "Locked").error().display(), "the uninstall record could not be opened");
  // The two added bytes are the UTF-8 form of the control character U+0085, so the check covers
  // more than the ASCII control characters, one of which the next line tries.
  EXPECT_EQ(install_location(registry, "Velquarin\xc2\x85").error().display(), "not a product name");
  EXPECT_EQ(install_location(registry, "Vel\x01").error().kind(), ErrorKind::InvalidInput);
}

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The key that write_install_record fills for the product name "Velquarin", spelled out so that
// tests can reach it directly.
constexpr const char* kProductKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin";

// Gives the value, or "open" or "read" with the error code, so a failed comparison shows at which
// step the lookup stopped.
std::string sz(const RegistryStandin& registry, std::string_view name) {
  const auto key = registry.open_key(Hive::current_user, kProductKey);
  if (!key) return "open " + std::to_string(key.error());
  const auto value = RegistryStandin::read_sz(*key, name);
  return value ? *value : "read " + std::to_string(value.error());
}

TEST(RegistryFile, AWriteChangesOneValueAndKeepsTheRestOfTheFileAsItWas) {
  vq_test::TempDir dir;
  // Group and value names are in lower case here while the write below uses mixed case, so the
  // write has to find the existing value and not add a second one.
  const std::string before =
      "# written by hand\n"
      "[HKLM\\Software\\Other]\n"
      "Kept=sz:C:\\\\Other\\sdir\n"
      "\n"
      "[hkcu\\software\\microsoft\\windows\\currentversion\\uninstall\\velquarin]\n"
      "# where it lives\n"
      "installlocation=sz:/opt/old\n"
      "Version=dword:3\n";
  std::ofstream(dir / "registry.ini", std::ios::binary) << before;
  const RegistryStandin registry(dir / "registry.ini");

  // The text goes through the key file's escapes and comes back as it was given.
  const std::string location = " /opt/a\\b\tc";
  ASSERT_EQ(registry.set_sz(Hive::current_user, kProductKey, "InstallLocation", location), 0U);
  EXPECT_EQ(sz(registry, "InstallLocation"), location);
  // GKeyFile sets the file's first comment apart from the first group.
  std::string after = "# written by hand\n\n" + before.substr(before.find('\n') + 1);
  // 27 is the length of the old line: 15 for the name, 1 for the equals sign, 3 for "sz:" and 8
  // for "/opt/old". In the new text only the backslash is doubled; the space and the tab stay as
  // they are, and the name keeps the file's own spelling.
  after.replace(after.find("installlocation=sz:/opt/old"), 27, "installlocation=sz: /opt/a\\\\b\tc");
  EXPECT_EQ(contents(dir / "registry.ini"), after);

  ASSERT_EQ(registry.set_sz(Hive::current_user, kProductKey, "DisplayName", "Velquarin"), 0U);
  EXPECT_EQ(sz(registry, "displayname"), "Velquarin");
  ASSERT_EQ(registry.set_sz(Hive::local_machine, "Software\\New", "Name", "new key"), 0U);
  const auto other = registry.open_key(Hive::local_machine, "Software\\Other");
  ASSERT_TRUE(other);
  EXPECT_EQ(RegistryStandin::read_sz(*other, "Kept").value(), "C:\\Other dir");
  EXPECT_TRUE(contents(dir / "registry.ini").starts_with("# written by hand\n"));
}

TEST(RegistryFile, WritesThatCannotBeMadeAnswerTheirCodeAndLeaveTheFile) {
  vq_test::TempDir dir;
  struct Case {
    std::string file;
    std::string subkey;
    std::string name;
    std::string text;
    std::uint32_t code;
  };
  const std::string locked = "[HKCU\\" + std::string(kProductKey) + "]\n!denied=\n";
  // The refused names are ones the file format could not give back. An equals sign would end the
  // name early, a leading space would be lost, "!denied" is the marker for a locked group, and
  // brackets or a line break would spoil a group header. The byte \xff is not valid UTF-8, so a
  // text with it is refused as well.
  const Case cases[] = {
      {locked, kProductKey, "InstallLocation", "/opt/v", kErrorAccessDenied},
      {"[broken\n", kProductKey, "InstallLocation", "/opt/v", kErrorBadDb},
      {"", kProductKey, "InstallLocation", "/opt/\xff", kErrorInvalidData},
      {"", kProductKey, "Install=Location", "/opt/v", kErrorInvalidData},
      {"", kProductKey, " InstallLocation", "/opt/v", kErrorInvalidData},
      {"", kProductKey, "", "/opt/v", kErrorInvalidData},
      {"", kProductKey, "!denied", "", kErrorInvalidData},
      {"", "Software\\[Odd]", "Name", "/opt/v", kErrorInvalidData},
      {"", "Software\\Line\nBreak", "Name", "/opt/v", kErrorInvalidData},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so the file is cut to nothing and filled again before each
    // write.
    std::ofstream(dir / "registry.ini", std::ios::binary | std::ios::trunc) << c.file;
    const RegistryStandin registry(dir / "registry.ini");
    EXPECT_EQ(registry.set_sz(Hive::current_user, c.subkey, c.name, c.text), c.code) << c.name << " " << c.file;
    // Compared byte for byte, so a refused write may not even tidy the layout; an empty file has
    // to stay empty.
    EXPECT_EQ(contents(dir / "registry.ini"), c.file);
  }
}

TEST(RegistryFile, TheInstallRecordIsWhatTheInstalledAppCheckReads) {
  vq_test::TempDir dir;
  // The "data" directory does not exist yet, so the first write has to create it along with the
  // file.
  const RegistryStandin registry(dir / "data" / "registry.ini");
  ASSERT_EQ(write_install_record(registry, "Velquarin", "/opt/velquarin", "3.0.2"), 0U);
  EXPECT_EQ(install_location(registry, "Velquarin").value(), std::optional<std::string>("/opt/velquarin"));
  EXPECT_EQ(sz(registry, "DisplayName"), "Velquarin");
  EXPECT_EQ(sz(registry, "DisplayVersion"), "3.0.2");
  // The user's own file: not readable by others.
  EXPECT_EQ(std::filesystem::status(dir / "data" / "registry.ini").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The product name becomes part of a key path, so one with a slash is refused before it can be
  // written.
  EXPECT_EQ(write_install_record(registry, "Vel/quarin", "/opt/velquarin", "3.0.2"), kErrorInvalidData);
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform::linux_ports
