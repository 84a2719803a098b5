// The older build's uninstall record as slot 2 of the clean-up port reads it, over the registry stand-in: which
// values make a record, which make it invalid or unreadable, and the key's presence for the still-installed check.

#include "shell/import_env/uninstall_record.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/platform/linux/registry_standin.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace cleanup = desktop_core::app::electron_cleanup;
using cleanup::run::InstallScope;
using platform::linux_ports::RegistryStandin;

// Both section headers below and nearly every call use this one name, so a row passing a different
// key asks for something its file never declares.
constexpr const char* kKey = "3d6f0a92-48c1-5b7e-8e24-c91f05a7d6b3";
// The header ends in a newline, so the value lines a row appends next belong to this section. It
// sits under HKCU, which is why the same text yields no record for the machine scope.
const std::string kUninstall =
    "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + std::string(kKey) + "]\n";
// A second key of the same name, directly under Software. It holds InstallLocation, while
// UninstallString is in the uninstall key, so one record needs both sections.
const std::string kSoftware = "[HKCU\\Software\\" + std::string(kKey) + "]\n";

// Turns the variant into text so a single comparison covers both the kind of answer and its two
// values. The location comes first, so swapped values would fail a row. Whatever is not one of the
// three tested alternatives counts as unreadable.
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
    InstallScope scope;
    std::string key;
    std::string expected;
  };
  const std::string command = "UninstallString=sz:/opt/old/Uninstall Velquarin.exe /currentuser\n";
  const std::string location = "InstallLocation=sz:/opt/old\n";
  // Without the uninstall section there is no record, even if the location is present. Once the
  // section exists, a missing, empty, expand_sz or non-UTF-8 value makes the record invalid. A
  // denied key outranks that: the row with a denied uninstall key and no location is unreadable,
  // not invalid. In the last row the file's \s becomes a leading space, hence two spaces after the
  // bar.
  const Case cases[] = {
      {kUninstall + command + kSoftware + location, InstallScope::user, kKey,
       "found /opt/old | /opt/old/Uninstall Velquarin.exe /currentuser"},
      {kSoftware + location, InstallScope::user, kKey, "no record"},
      {kUninstall + command + kSoftware + location, InstallScope::machine, kKey, "no record"},
      {kUninstall + "UninstallString=sz:\n" + kSoftware + location, InstallScope::user, kKey, "invalid"},
      {kUninstall + "UninstallString=expand_sz:/opt/old/u.exe\n" + kSoftware + location, InstallScope::user, kKey,
       "invalid"},
      {kUninstall + command, InstallScope::user, kKey, "invalid"},
      {kUninstall + command + kSoftware, InstallScope::user, kKey, "invalid"},
      {kUninstall + command + kSoftware + "InstallLocation=sz:/opt/\xff\n", InstallScope::user, kKey, "invalid"},
      {kUninstall + "!denied=\n" + command + kSoftware + location, InstallScope::user, kKey, "unreadable"},
      {kUninstall + command + kSoftware + "!denied=\n" + location, InstallScope::user, kKey, "unreadable"},
      {kUninstall + "!denied=\n" + kSoftware, InstallScope::user, kKey, "unreadable"},
      {kUninstall + command + kSoftware + location, InstallScope::user, "3d6f0a92\\other", "unreadable"},
      {kUninstall + command + kSoftware + location, InstallScope::user, "", "unreadable"},
      {"[broken\n", InstallScope::user, kKey, "unreadable"},
      {kUninstall + "UninstallString=/opt/old/u.exe\n" + kSoftware + location, InstallScope::user, kKey,
       "unreadable"},
      // Windows line ends, a comment and the key file's escapes.
      {"# the old build\r\n" + kUninstall + "UninstallString=sz:\\sC:\\\\Old\\\\u.exe\r\n" + kSoftware + location,
       InstallScope::user, kKey, "found /opt/old |  C:\\Old\\u.exe"},
  };
  for (const auto& c : cases) {
    vq_test::TempDir dir;
    // Binary mode keeps the \r\n and \xff bytes as written. The unnamed stream closes at the end
    // of the statement, so the text is on disk before the registry is built.
    std::ofstream(dir / "registry.ini", std::ios::binary) << c.file;
    const RegistryStandin registry(dir / "registry.ini");
    EXPECT_EQ(answer_name(read_uninstall_record(registry, c.scope, c.key)), c.expected) << c.file;
  }
  vq_test::TempDir empty;
  // The file was never created, which reads as an empty registry, unlike the broken file above
  // that is unreadable.
  EXPECT_EQ(answer_name(read_uninstall_record(RegistryStandin(empty / "none.ini"), InstallScope::user, kKey)),
            "no record");
}

TEST(UninstallRecord, TheKeysPresence) {
  vq_test::TempDir dir;
  // The !denied line applies to the section it follows, so just the machine key is closed. The
  // user key has no values at all.
  std::ofstream(dir / "registry.ini", std::ios::binary)
      << kUninstall << "[HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" << kKey << "]\n!denied=\n";
  const RegistryStandin registry(dir / "registry.ini");

  EXPECT_TRUE(uninstall_key_exists(registry, InstallScope::user, kKey).value());
  // A denied key is an error rather than false, so a caller cannot take it for an uninstalled
  // program.
  EXPECT_EQ(uninstall_key_exists(registry, InstallScope::machine, kKey).error().display(),
            "the uninstall key could not be opened");
  EXPECT_FALSE(uninstall_key_exists(registry, InstallScope::user, "other").value());
  // Either slash makes the name invalid, while a plain unknown name is an ordinary false.
  EXPECT_EQ(uninstall_key_exists(registry, InstallScope::user, "a/b").error().display(), "not a key name");
  EXPECT_EQ(uninstall_key_exists(registry, InstallScope::user, "a\\b").error().display(), "not a key name");
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
