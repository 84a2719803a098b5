// The clean-up port on real files, processes and the registry stand-in: the candidate checks as one table, the old
// executable's presence, the uninstaller's removal, the shortcuts, the processes it probes, and the removal window
// and settings page through the services it holds.

#include "shell/import_env/cleanup_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "shell/import_env/bounded.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
namespace cleanup = desktop_core::app::electron_cleanup;
using cleanup::run::InstallScope;
using cleanup::run::Presence;

// The codes a refused candidate can carry in the table below. kAccepted stands for an answer that
// holds a candidate instead of a refusal; it is negative to keep it apart from the refusal codes.
constexpr int kNoInstall = 0, kUninstallerMissing = 4, kOwnership = 5, kWideDir = 6, kPrefixOverlap = 7,
              kVersionUnreadable = 9, kQuiet = 255, kAccepted = -1;

// Answers with a value set beforehand and keeps the four texts in the order title, message, first
// button, second button. The tests compare that vector as a whole, so the order matters.
class RecordingDialog final : public ConfirmDialog {
 public:
  std::uint8_t confirm(std::string_view title, std::string_view message, std::string_view first,
                       std::string_view second) override {
    // Assigned, not appended: a second window replaces the texts of the first, so a test has to
    // compare before it asks again.
    shown = {std::string(title), std::string(message), std::string(first), std::string(second)};
    return answer;
  }
  std::uint8_t answer = 0;
  std::vector<std::string> shown;
};

// The language is fixed so that the window's texts can be compared with offer_texts("de", scope).
class FixedLanguage final : public LanguageSource {
 public:
  std::string language() const override { return "de"; }
};

// Keeps one line for each call, also when it answers false, so a test can tell a link the opener
// declined from one that never reached it.
class RecordingOpener final : public LinkOpener {
 public:
  bool open(std::uint8_t kind, std::string_view link) override {
    // std::to_string turns the small integer into digits; appended as it is, kind 3 would be a
    // control character. The result reads like "3 ms-settings:appsfeatures".
    opened.push_back(std::to_string(kind) + " " + std::string(link));
    return answer;
  }
  bool answer = true;
  std::vector<std::string> opened;
};

class CleanupPortTest : public testing::Test {
 protected:
  // The tests start with an empty registry file, which means no uninstall record for the old
  // build.
  void SetUp() override {
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "this build";
    std::ofstream(registry_file) << "";
  }
  // Builds a port over the fixture's files. The registry is handed over as a path, so a test can
  // rewrite the file later and the same port sees the new record. The dialog and the opener are
  // shared with the fixture, which sets their answers and reads what they recorded.
  CleanupOsPort port() {
    CleanupPortParts parts;
    parts.installed_exe = installed.string();
    parts.registry = std::make_shared<platform::linux_ports::RegistryStandin>(registry_file);
    parts.links = std::make_shared<platform::linux_ports::DesktopEntryLinks>();
    parts.roots = {(dir / "home").string(), (dir / "data").string(), "/usr"};
    parts.services = {dialog, std::make_shared<FixedLanguage>(), opener};
    // Without a rule of the test's own, the one CleanupPortParts starts with stays in force. The
    // rule is taken here, so a test has to set it before it calls port().
    if (rule) parts.link_rule = rule;
    return CleanupOsPort(std::move(parts));
  }
  // The old build as its installer leaves it: its executable with its version resource and its uninstaller.
  void lay_out(const vq_test::VersionFixture& version = {.product_version = u"2.1.3"}) {
    // Undoes whatever an earlier case linked, renamed or removed below apps. Entries a test makes
    // directly in dir are not reached and need their own removal.
    fs::remove_all(dir / "apps");
    fs::create_directories(old_dir);
    vq_test::write_versioned_exe(old_exe, vq_test::version_resource(version));
    std::ofstream(uninstaller) << "uninstaller";
  }
  // The path holds spaces, so the command quotes the program and puts its argument after the
  // closing quote.
  cleanup::UninstallRecord record() const {
    return {old_dir.string(), "\"" + uninstaller.string() + "\" /currentuser"};
  }
  // Folds both alternatives into one int, so that a table row can name either outcome.
  static int code_of(const std::variant<cleanup::run::CleanupCandidate, cleanup::CandidateRefusal>& answer) {
    const auto* refused = std::get_if<cleanup::CandidateRefusal>(&answer);
    return refused ? int{refused->code} : kAccepted;
  }
  static cleanup::run::FileIdentity identity(const fs::path& path) {
    struct stat info {};
    // lstat describes the entry itself: for a symbolic link this would be the link's identity, not
    // its target's.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return file_identity(info.st_dev, info.st_ino);
  }

  vq_test::TempDir temp;
  // The tests compare physical paths as text. If the temporary directory were itself reached
  // through a link, old_dir would differ from the resolved path and an install location below it
  // would be refused. The members below are built from dir, so it has to be declared before them.
  fs::path dir = fs::canonical(temp.path());
  // Points the home and XDG folders into the temporary directory, so that shortcuts are looked up
  // and written there and not in the home of whoever runs the tests.
  vq_test::ScopedEnv env{{{"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()}}};
  fs::path installed = dir / "Velquarin" / "VelquarinDesktop.exe";
  fs::path registry_file = dir / "registry.ini";
  fs::path old_dir = dir / "apps" / "Velquarin Old";
  fs::path old_exe = old_dir / "Velquarin.exe";
  fs::path uninstaller = old_dir / "Uninstall Velquarin.exe";
  std::shared_ptr<RecordingDialog> dialog = std::make_shared<RecordingDialog>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  LinkRuleCheck rule;
};

// Checks one accepted candidate field by field in user scope, then the same record in machine
// scope, and then a table whose rows start from a fresh install and mostly spoil one thing.
TEST_F(CleanupPortTest, TheCandidateIsTheOldBuildWhereItsRecordSaysWithFilesOfItsOwn) {
  const auto checked = port();
  lay_out();
  // Taken after the port and the files are set up, so what it reports as opened later comes from
  // the checks.
  const vq_test::DescriptorBaseline baseline;
  auto answer = checked.check_candidate(record(), InstallScope::user);
  ASSERT_EQ(code_of(answer), kAccepted);
  const auto& candidate = std::get<cleanup::run::CleanupCandidate>(answer);
  EXPECT_EQ(candidate.install.scope, InstallScope::user);
  EXPECT_EQ(candidate.install.dir_text, old_dir.string());
  EXPECT_EQ(candidate.install.dir_physical, old_dir.string());
  EXPECT_EQ(candidate.install.uninstaller, uninstaller.string());
  // The identity is device and inode, which lets a later step tell this file from another one that
  // has taken its name.
  EXPECT_EQ(candidate.install.uninstaller_id, identity(uninstaller));
  EXPECT_EQ(candidate.install.exe_id, identity(old_exe));
  EXPECT_EQ(candidate.version, (std::array<std::uint64_t, 3>{2, 1, 3}));
  // The uninstaller's and the old executable's files stay open in the candidate, and close with it.
  ASSERT_EQ(candidate.held.size(), 2u);
  // The links in /proc/self/fd name the file behind a descriptor. The uninstaller comes first in
  // held and the old executable second.
  const int held = dynamic_cast<const HeldFd&>(*candidate.held[0]).fd();
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(held)), uninstaller);
  EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(dynamic_cast<const HeldFd&>(*candidate.held[1]).fd())),
            old_exe);
  // Assigning the other alternative destroys the candidate and with it the held files. The
  // reference candidate dangles from here on and must not be used again.
  answer = cleanup::CandidateRefusal{};
  EXPECT_TRUE(baseline.opened().empty());

  // In machine scope the same record gives a candidate without an uninstaller, and no file is held
  // open.
  const auto machine = checked.check_candidate(record(), InstallScope::machine);
  ASSERT_EQ(code_of(machine), kAccepted);
  EXPECT_TRUE(std::get<cleanup::run::CleanupCandidate>(machine).held.empty());
  EXPECT_FALSE(std::get<cleanup::run::CleanupCandidate>(machine).install.uninstaller.has_value());

  // arrange is a function because the files must change when the row's turn comes, after lay_out,
  // and not while the table is being built. It returns the record to check.
  struct Case {
    const char* what;
    std::function<cleanup::UninstallRecord()> arrange;
    int code;
    InstallScope scope = InstallScope::user;
  };
  const auto versioned = [this](vq_test::VersionFixture version) {
    return [this, version] {
      lay_out(version);
      return record();
    };
  };
  const Case cases[] = {
      {"an install location reached through a link",
       [this] {
         // The link leads to the right directory and the uninstaller is there; the refusal is for
         // the location being a link. It lies below apps, so the next lay_out removes it.
         fs::create_directory_symlink(old_dir, dir / "apps" / "alias");
         const auto alias = (dir / "apps" / "alias").string();
         return cleanup::UninstallRecord{alias, "\"" + alias + "/Uninstall Velquarin.exe\""};
       },
       kOwnership},
      {"an uninstaller with two links",
       [this] {
         // The second name raises the file's link count to two, so removing the uninstaller's name
         // would not remove the file.
         fs::create_hard_link(uninstaller, dir / "apps" / "second name");
         return record();
       },
       kOwnership},
      {"the old executable as its own uninstaller",
       [this] { return cleanup::UninstallRecord{old_dir.string(), old_exe.string() + " --uninstall"}; }, kOwnership},
      {"an uninstaller outside the install", [this] {
         // An ordinary Linux system has no such file, yet the code is kOwnership and not
         // kUninstallerMissing: where the program lies counts before whether it exists.
         return cleanup::UninstallRecord{old_dir.string(), "/usr/bin/rm.exe"};
       },
       kOwnership},
      {"an uninstaller that is a link",
       [this] {
         // The file behind the link is the genuine uninstaller, moved out of the install, so a
         // check that followed the link would find a regular file.
         fs::rename(uninstaller, dir / "apps" / "real.exe");
         fs::create_symlink(dir / "apps" / "real.exe", uninstaller);
         return record();
       },
       kOwnership},
      {"an install location that is a file",
       [this] {
         return cleanup::UninstallRecord{old_exe.string(), "\"" + old_exe.string() + "/u.exe\""};
       },
       kOwnership},
      {"a component that is no plain name",
       [this] {
         // "con" is a reserved device name on Windows. The directory is not created, and a merely
         // missing one answers kNoInstall, so the refusal here comes from the name.
         return cleanup::UninstallRecord{old_dir.string() + "/con", "\"" + old_dir.string() + "/con/u.exe\""};
       },
       kOwnership},
      {"this build's own directory",
       [this] {
         // The uninstaller has to exist, so that the overlap is what is left to refuse. The file
         // stays for the later rows, because the loop does not clear this directory.
         std::ofstream(installed.parent_path() / "Uninstall.exe") << "x";
         const auto own = installed.parent_path().string();
         return cleanup::UninstallRecord{own, own + "/Uninstall.exe"};
       },
       kPrefixOverlap},
      {"a directory beginning with this build's",
       [this] {
         // The overlap is one of text: "Velquarin" begins "Velquarin Old", although neither
         // directory contains the other. The program and the uninstaller are both laid out, so
         // nothing is missing.
         const auto next = installed.parent_path().string() + " Old";
         fs::create_directories(next);
         std::ofstream(next + "/Velquarin.exe") << "x";
         std::ofstream(next + "/u.exe") << "x";
         return cleanup::UninstallRecord{next, next + "/u.exe"};
       },
       kPrefixOverlap},
      {"a root of the environment", [this] {
         // home is one of the roots port() hands over. An install location equal to it is too
         // wide, and that is answered although no uninstaller is laid out there.
         return cleanup::UninstallRecord{(dir / "home").string(), (dir / "home" / "u.exe").string()};
       },
       kWideDir},
      {"the drive root", [this] { return cleanup::UninstallRecord{"/", "\"" + uninstaller.string() + "\""}; },
       kWideDir},
      {"no Velquarin.exe",
       [this] {
         // The uninstaller is still in place; without the old executable the answer is that there
         // is no install.
         fs::remove(old_exe);
         return record();
       },
       kNoInstall},
      {"no install directory", [this] {
         fs::remove_all(old_dir);
         return record();
       },
       kNoInstall},
      {"no uninstaller",
       [this] {
         fs::remove(uninstaller);
         return record();
       },
       kUninstallerMissing},
      {"no program in the command", [this] { return cleanup::UninstallRecord{old_dir.string(), "uninstall now"}; },
       kUninstallerMissing},
      {"a product name in another case", versioned({.product_name = u"velquarin", .product_version = u"2.1.3"}),
       kVersionUnreadable},
      {"another internal name", versioned({.product_version = u"2.1.3", .internal_name = u"Velquarin Helper"}),
       kVersionUnreadable},
      {"2.1.3.1", versioned({.product_version = u"2.1.3.1"}), kVersionUnreadable},
      {"2.1.3.0", versioned({.product_version = u"2.1.3.0"}), kAccepted},
      {"a version of two parts", versioned({.product_version = u"2.1"}), kVersionUnreadable},
      {"no version resource",
       [this] {
         // The version resource lies in a file of its own beside the executable, so it can go
         // while the executable stays.
         fs::remove(old_exe.string() + ".version");
         return record();
       },
       kVersionUnreadable},
      {"a version resource that cannot be read",
       [this] {
         fs::remove(old_exe.string() + ".version");
         // A directory under the resource's name makes the read fail instead of finding nothing. A
         // failed read answers kQuiet, a missing resource kVersionUnreadable.
         fs::create_directory(old_exe.string() + ".version");
         return record();
       },
       kQuiet},
      {"an install location below a linked directory",
       [this] {
         // Here the link is the parent directory and the location's last component is a real
         // directory. User scope refuses that too; machine scope accepts the same arrangement in
         // the row after this one.
         fs::create_directory_symlink(dir / "apps", dir / "alias");
         const auto below = (dir / "alias" / old_dir.filename()).string();
         return cleanup::UninstallRecord{below, "\"" + below + "/Uninstall Velquarin.exe\""};
       },
       kOwnership},
      // Machine scope: no uninstaller to check, and the record may reach the install below a link.
      {"machine scope below a linked directory",
       [this] {
         fs::create_directory_symlink(dir / "apps", dir / "alias");
         // The command names no program. That it is accepted shows that machine scope does not
         // judge the uninstall command.
         return cleanup::UninstallRecord{(dir / "alias" / old_dir.filename()).string(), "anything"};
       },
       kAccepted, InstallScope::machine},
      {"machine scope, the location itself a link",
       [this] {
         // Machine scope tolerates a link above the location but not one that is the location
         // itself.
         fs::create_directory_symlink(old_dir, dir / "apps" / "alias");
         return cleanup::UninstallRecord{(dir / "apps" / "alias").string(), "anything"};
       },
       kOwnership, InstallScope::machine},
      {"machine scope, this build's own directory",
       [this] {
         const auto own = installed.parent_path().string();
         return cleanup::UninstallRecord{own, "anything"};
       },
       kPrefixOverlap, InstallScope::machine},
  };
  // The order matters: lay_out first restores the install, then the leftovers outside apps go, and
  // only then does the row arrange its files.
  for (const auto& c : cases) {
    lay_out();
    // remove takes away the link and not the directory it leads to, and a missing alias is no
    // error. It lies beside apps, where lay_out does not reach.
    fs::remove(dir / "alias");
    fs::remove_all(installed.parent_path().string() + " Old");
    // The answer is a temporary that is gone at the end of this statement, so its held files are
    // closed before the baseline is compared below.
    EXPECT_EQ(code_of(checked.check_candidate(c.arrange(), c.scope)), c.code) << c.what;
    // Nothing stays open once the answer is dropped.
    EXPECT_TRUE(baseline.opened().empty()) << c.what;
  }
}

// An answer of absent needs a place that can be looked at. A missing directory below an existing
// one is absent, while a path whose first component does not exist, or a relative path, is
// unknown, so a drive that is not mounted is not mistaken for a removed install.
TEST_F(CleanupPortTest, TheOldExecutableIsPresentAbsentOrUnknownAndStillInstalledAsksTheRecordToo) {
  const auto checked = port();
  fs::create_directories(old_dir);
  EXPECT_EQ(checked.probe_old_exe(old_dir.string()), Presence::absent);
  EXPECT_EQ(checked.probe_old_exe((dir / "no such dir").string()), Presence::absent);
  // What stands under the executable's name does not matter: a directory here and a dangling link
  // further down both count as present.
  fs::create_directory(old_exe);
  EXPECT_EQ(checked.probe_old_exe(old_dir.string()), Presence::present);
  fs::remove(old_exe);
  fs::create_symlink(dir / "gone", old_exe);
  EXPECT_EQ(checked.probe_old_exe(old_dir.string()), Presence::present);
  EXPECT_EQ(checked.probe_old_exe("/no-such-mount/Velquarin"), Presence::unknown);
  EXPECT_EQ(checked.probe_old_exe("apps/Velquarin"), Presence::unknown);
  // The root is a directory like any other: its own drive.
  EXPECT_NE(checked.probe_old_exe("/"), Presence::unknown);
  std::ofstream(dir / "file") << "x";
  // A file in place of the directory cannot contain the executable, so this is absent and not
  // unknown.
  EXPECT_EQ(checked.probe_old_exe((dir / "file").string()), Presence::absent);

  cleanup::run::CleanupInstall install;
  install.dir_text = old_dir.string();
  install.dir_physical = old_dir.string();
  // The dangling link still stands under the executable's name, and with an empty registry that
  // alone makes the install count as present.
  EXPECT_EQ(checked.still_installed(install).value, true);
  fs::remove(old_exe);
  const std::string key = "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" +
                          std::string(kOldUninstallKey) + "]\n";
  // The key alone is enough: it holds no values, and the executable is gone.
  std::ofstream(registry_file) << key;
  const auto kept = checked.still_installed(install);
  EXPECT_EQ(kept.code, 0);
  EXPECT_TRUE(kept.value);
  std::ofstream(registry_file) << key << "!denied=\n";
  EXPECT_EQ(checked.still_installed(install).code, 1);
  std::ofstream(registry_file) << "";
  const auto gone = checked.still_installed(install);
  EXPECT_EQ(gone.code, 0);
  EXPECT_FALSE(gone.value);
  install.dir_physical = "/no-such-mount/Velquarin";
  // The registry is empty here, but the executable's presence is unknown, and that is an error too
  // instead of a false value.
  EXPECT_EQ(checked.still_installed(install).code, 1);
}

// In this test 255 means done, 0 that the removal was refused, and 2 that it does not apply.
TEST_F(CleanupPortTest, TheUninstallerGoesOnlyWhenItIsTheIdentifiedFileAndTheDirectoryOnlyWhenEmpty) {
  const auto checked = port();
  // Builds the state after the old uninstaller has run: the executable is gone, the uninstaller is
  // left, and the record holds the identity the file has now.
  const auto install_with = [&] {
    lay_out();
    fs::remove(old_exe);
    // The version file has to go as well, or the directory would not be empty once the uninstaller
    // is removed, and would stay.
    fs::remove(old_exe.string() + ".version");
    cleanup::run::CleanupInstall install;
    install.dir_text = old_dir.string();
    install.dir_physical = old_dir.string();
    install.uninstaller = uninstaller.string();
    install.uninstaller_id = identity(uninstaller);
    return install;
  };

  auto install = install_with();
  EXPECT_EQ(checked.remove_uninstaller(install), 255);
  EXPECT_FALSE(fs::exists(old_dir));

  // Replaced by another file under its name: kept, and so is everything else.
  install = install_with();
  std::ofstream(dir / "replacement") << "someone else's";
  // The replacement is written while the original still exists, so the two cannot share an inode.
  // Deleting first and writing again could get the same inode back, and the files would look
  // identical.
  fs::rename(dir / "replacement", uninstaller);
  EXPECT_EQ(checked.remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(uninstaller));

  // A second name makes it not the identified file alone; a link under its name is not it either.
  install = install_with();
  fs::create_hard_link(uninstaller, dir / "second name");
  EXPECT_EQ(checked.remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(uninstaller));
  fs::remove(dir / "second name");
  fs::rename(uninstaller, dir / "real.exe");
  // The link leads to the very file that was identified, so a check that followed it would find
  // the right identity and go on.
  fs::create_symlink(dir / "real.exe", uninstaller);
  EXPECT_EQ(checked.remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(dir / "real.exe"));
  // An uninstaller that is the old executable (a state that says so) is never deleted.
  install = install_with();
  // Two equal identities say that the uninstaller and the old executable are one file.
  install.exe_id = *install.uninstaller_id;
  EXPECT_EQ(checked.remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(uninstaller));

  // Gone already, the directory still holding files: it stays, and that counts as done.
  install = install_with();
  std::ofstream(old_dir / "user-data.txt") << "x";
  EXPECT_EQ(checked.remove_uninstaller(install), 255);
  EXPECT_FALSE(fs::exists(uninstaller));
  EXPECT_TRUE(fs::exists(old_dir / "user-data.txt"));

  // The directory reached through a link is not removed.
  install = install_with();
  fs::create_directory_symlink(old_dir, dir / "apps" / "alias");
  install.dir_physical = (dir / "apps" / "alias").string();
  // Directory and uninstaller are both named through the alias, and the identity still matches the
  // file. What is left to refuse is the link.
  install.uninstaller = (dir / "apps" / "alias" / "Uninstall Velquarin.exe").string();
  EXPECT_EQ(checked.remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(uninstaller));

  // Not applicable in machine scope; refused at or above a root.
  install = install_with();
  install.scope = InstallScope::machine;
  EXPECT_EQ(checked.remove_uninstaller(install), 2);
  install.scope = InstallScope::user;
  // The root directory, one of the port's roots, and the parent of that root. Either path of the
  // record is enough to refuse, so each is widened alone while the other fields stay valid.
  for (const std::string& wide : {std::string("/"), (dir / "home").string(), dir.string()}) {
    auto at_root = install;
    at_root.dir_text = wide;
    EXPECT_EQ(checked.remove_uninstaller(at_root), 0) << wide;
    at_root = install;
    at_root.dir_physical = wide;
    EXPECT_EQ(checked.remove_uninstaller(at_root), 0) << wide;
  }
  EXPECT_TRUE(fs::exists(uninstaller));
}

TEST_F(CleanupPortTest, ThisBuildsShortcutAndTheOldOnesMigration) {
  const auto checked = port();
  EXPECT_EQ(checked.check_shortcut().code, 0);
  // A missing shortcut is an answer with code 0 and the value false, not an error.
  EXPECT_FALSE(checked.check_shortcut().value);
  EXPECT_EQ(checked.rewrite_shortcut(), 255);
  EXPECT_TRUE(checked.check_shortcut().value);

  fs::create_directories(old_dir);
  fs::create_directories(dir / "home" / "Desktop");
  // The target is never created, so the shortcut dangles inside the old directory: the kind the
  // migration deletes.
  const auto shortcut = dir / "home" / "Desktop" / "manual.lnk";
  ASSERT_TRUE(platform::linux_ports::DesktopEntryLinks()
                  .save_link(shortcut.string(), (old_dir / "manual.pdf").string(), "/", std::nullopt)
                  .has_value());
  cleanup::run::CleanupInstall install;
  install.dir_text = old_dir.string();
  install.dir_physical = old_dir.string();

  // Someone pointed the user-writable record at another directory since the clean-up read it.
  std::ofstream(registry_file) << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                               << kOldUninstallKey << "]\nUninstallString=sz:/elsewhere/u.exe\n[HKCU\\Software\\"
                               << kOldUninstallKey << "]\nInstallLocation=sz:/elsewhere\n";
  // The counts are rewritten, deleted and failed. The shortcut qualifies for deletion, but the
  // record now names another directory, so it is kept and counted as a failure.
  EXPECT_EQ(checked.migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 0, 1}));
  EXPECT_TRUE(fs::exists(shortcut));
  // The old executable is back: nothing is done.
  std::ofstream(registry_file) << "";
  std::ofstream(old_exe) << "old";
  // With the old executable present the migration stops before it looks at shortcuts, so there is
  // not even a failure to count.
  EXPECT_EQ(checked.migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 0, 0}));
  fs::remove(old_exe);
  // A record that names a root is never swept.
  auto wide = install;
  wide.dir_text = "/";
  EXPECT_EQ(checked.migrate_shortcuts(wide), (cleanup::ShortcutCounts{0, 0, 0}));
  EXPECT_TRUE(fs::exists(shortcut));
  // The record is gone as the removal left it: the dangling shortcut goes.
  EXPECT_EQ(checked.migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(shortcut));
}

// The pipe's write end closes at the child's exec: its end of file says the child runs its program.
pid_t start_running(const fs::path& program, std::vector<std::string> args) {
  int exec_seen[2];
  // With O_CLOEXEC both ends close in the child when exec succeeds. An inherited write end would
  // stay open as long as the program runs, and the read below would wait that long.
  EXPECT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  // execv wants writable pointers and a null at the end. They point into args, which is this
  // function's own copy and lives until after the fork.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte = 0;
  // read gives 0 once no write end is left, which is why the parent closes its own first. Before
  // the exec the child would still be running the test's program, and a probe would not find the
  // old executable.
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  // The caller has to kill and reap the process.
  return child;
}

// The answers are 0 for not running, 1 for running and 2 for a path that cannot be judged, here a
// relative one.
TEST_F(CleanupPortTest, TheOldBuildRunsWhenAProcessOfThisUserHasItsExecutable) {
  const auto checked = port();
  fs::create_directories(old_dir);
  EXPECT_EQ(checked.probe_running(old_dir.string()), 0);
  EXPECT_EQ(checked.probe_running("apps/Velquarin"), 2);
  // A copy gives the process an executable that lies in old_dir. Started through a symbolic link,
  // its executable would still be the one in /bin.
  fs::copy_file("/bin/sleep", old_exe);
  const pid_t child = start_running(old_exe, {"600"});
  EXPECT_EQ(checked.probe_running(old_dir.string()), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The answers are 0 while the recorded process runs, 1 when it does not, and 2 when the record
// cannot name a process: without an id, with id 0, or without a creation time.
TEST_F(CleanupPortTest, ARecordedUninstallerRunsOnlyWhileItsIdAndCreationTimeNameIt) {
  const auto checked = port();
  using cleanup::run::RunningAttempt;
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{}), 2);
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{0, 1}), 2);
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{1, std::nullopt}), 2);
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{std::nullopt, 1}), 2);

  auto running = spawn_quiet({"/bin/sleep", {"600"}, "/"});
  ASSERT_TRUE(running);
  const auto pid = static_cast<std::uint32_t>(running->pid());
  // Read from the running process, so the record matches it exactly. Ids are reused, and the
  // creation time tells the processes that had one id apart.
  const auto created = static_cast<std::int64_t>(*process_creation_time(*running));
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{pid, created}), 0);
  // The id with another creation time names another process.
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{pid, created + 1}), 1);
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{pid, -1}), 1);
  // kill returns an error, so false means that the signal was sent.
  ASSERT_FALSE(running->kill());
  // Ended and not yet reaped: a zombie is gone.
  ASSERT_TRUE(vq_test::eventually([&] {
    // The signal takes effect some time later. A zombie keeps its id until it is reaped, so the
    // probe has to look at the state as well; this waits for state Z to test exactly that.
    const auto stat = read_process_stat(pid);
    return stat && stat->state == 'Z';
  }));
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{pid, created}), 1);
  // Reaped: no such process.
  ASSERT_TRUE(running->wait_for(std::chrono::seconds(60)));
  EXPECT_EQ(checked.probe_attempt(RunningAttempt{pid, created}), 1);
}

TEST_F(CleanupPortTest, TheRemovalWindowAndTheSettingsPageGoThroughTheShellsServices) {
  {
    const auto checked = port();
    dialog->answer = 1;
    // The window's answer and the port's code differ: answer 1, the second button, which removes,
    // becomes 0; answer 0 becomes 1; and another value becomes 2.
    EXPECT_EQ(checked.ask_removal(InstallScope::machine), 0);
    // Puts the texts in the order the dialog records them. not_now is the first button, so a
    // closed window counts as declining.
    const auto texts = [](InstallScope scope) {
      const auto t = cleanup::run::offer_texts("de", scope);
      return std::vector<std::string>{t.title, t.message, t.not_now, t.remove};
    };
    EXPECT_EQ(dialog->shown, texts(InstallScope::machine));
    dialog->answer = 0;  // the first button, or the window closed
    EXPECT_EQ(checked.ask_removal(InstallScope::user), 1);
    EXPECT_EQ(dialog->shown, texts(InstallScope::user));
    dialog->answer = 2;
    EXPECT_EQ(checked.ask_removal(InstallScope::user), 2);

    // 255 means the page was opened, 0 that the opener declined, and 2, further down, that the
    // link rule refused it.
    EXPECT_EQ(checked.open_apps_settings(), 255);
    opener->answer = false;
    EXPECT_EQ(checked.open_apps_settings(), 0);
    EXPECT_EQ(opener->opened, (std::vector<std::string>{"3 ms-settings:appsfeatures", "3 ms-settings:appsfeatures"}));
  }
  // A rule that refuses: the opener is never asked.
  std::vector<std::string> asked;
  // Set before the next port() call, which makes a new port: the earlier one already has its rule.
  // It records what it was asked and refuses.
  rule = [&](std::uint8_t kind, std::string_view text) {
    asked.push_back(std::to_string(kind) + " " + std::string(text));
    return false;
  };
  EXPECT_EQ(port().open_apps_settings(), 2);
  EXPECT_EQ(asked, std::vector<std::string>{"3 ms-settings:appsfeatures"});
  // Still the two calls from above; the refused one added nothing.
  EXPECT_EQ(opener->opened.size(), 2u);
  // The window's rules admit exactly the page for kind 3.
  EXPECT_TRUE(window_link_rule(3, "ms-settings:appsfeatures"));
  // The text has to match to the last character, so a trailing space is refused, and so is the
  // right page under another kind.
  EXPECT_FALSE(window_link_rule(3, "ms-settings:appsfeatures "));
  EXPECT_FALSE(window_link_rule(1, "ms-settings:appsfeatures"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
