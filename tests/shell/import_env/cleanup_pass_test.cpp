// The clean-up pass over this machine's port end to end: the old build laid out as its installer leaves it (its
// record in the registry stand-in, its executable with its version stand-in, the uninstaller program), the removal
// window answered Remove, the uninstaller started from its held descriptor, and what is left afterwards.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/app/electron_cleanup/run/pass.hpp"
#include "core/updater/nsis/path_form.hpp"
#include "shell/core_context.hpp"
#include "shell/import_env/bounded.hpp"
#include "shell/import_env/cleanup_port.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "tests/support/cleanup_fakes.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
namespace cleanup = desktop_core::app::electron_cleanup;
namespace run = cleanup::run;

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers every removal window with its second button, Remove.
class RemoveDialog final : public ConfirmDialog {
 public:
  std::uint8_t confirm(std::string_view, std::string_view, std::string_view, std::string_view) override {
    ++shown;
    return 1;
  }
  int shown = 0;
};

class NoOpener final : public LinkOpener {
 public:
  bool open(std::uint8_t, std::string_view) override { return false; }
};

class English final : public LanguageSource {
 public:
  std::string language() const override { return "en"; }
};

// Everything lives under one temporary directory, and pass() builds its store and port afresh, so
// what one pass hands to the next is what it left on disk, plus the shared dialog's count.
class CleanupPassOverThisMachine : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "this build";
    fs::create_directories(data);
    fs::create_directories(temp_dir);
    fs::create_directories(old_dir);
    vq_test::write_versioned_exe(old_dir / "Velquarin.exe",
                                 vq_test::version_resource({.product_version = u"2.4.0"}));
    // A real program is copied in because the pass starts it as a child process; the permissions
    // set next make sure it can be executed.
    fs::copy_file(VQ_UNINSTALLER, uninstaller);
    fs::permissions(uninstaller, fs::perms::owner_all);
    // Two keys: the uninstall entry with its command line, and the key holding the install
    // location. The program's path contains a space, so the quotes are what separate it from
    // /currentuser.
    std::ofstream(registry_file) << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                 << kOldUninstallKey << "]\nUninstallString=sz:\"" << uninstaller.string()
                                 << "\" /currentuser\n[HKCU\\Software\\" << kOldUninstallKey
                                 << "]\nInstallLocation=sz:" << old_dir.string() << "\n";
  }

  // Each call builds a new port over the same registry file, so a later port sees what the
  // uninstaller changed there.
  CleanupOsPort port() const {
    CleanupPortParts parts;
    parts.installed_exe = installed.string();
    parts.registry = std::make_shared<platform::linux_ports::RegistryStandin>(registry_file);
    parts.links = std::make_shared<platform::linux_ports::DesktopEntryLinks>();
    parts.roots = {(dir / "home").string(), (dir / "data").string(), "/usr"};
    // The dialog is shared with the fixture so that the test can count the windows shown.
    parts.services = {dialog, std::make_shared<English>(), std::make_shared<NoOpener>()};
    return CleanupOsPort(std::move(parts));
  }

  // One pass with the import a committed fallback record.
  std::vector<desktop_core::analytics::CleanupReport> pass() {
    run::FileStateStore files(data, build_core_context(data).import);
    vq_test::ScriptedStore store(files);
    const run::SourceAnswer source =
        run::ImportSource{"3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b", std::nullopt, std::nullopt,
                          run::CleanupRoute::fallback, std::nullopt};
    // The same answer is queued twice, so the import looks unchanged if the pass asks again.
    store.sources = {source, source};
    vq_test::ScriptedReporter reporter;
    const CleanupOsPort os_port = port();
    run::CleanupPass cleanup_pass(data, store, os_port, reporter.callback(),
                                  desktop_core::updater::nsis::posix_form());
    (void)cleanup_pass.run();
    return reporter.reports();
  }

  // Declaration order matters: the paths are built from dir, and dir from temp, while env uses
  // them all. Destruction runs backwards, restoring the environment before the directory is
  // removed.
  vq_test::TempDir temp;
  fs::path dir = fs::canonical(temp.path());
  fs::path data = dir / "data" / "app.velquarin.desktop";
  fs::path temp_dir = dir / "temp";
  fs::path installed = dir / "Velquarin" / "VelquarinDesktop.exe";
  fs::path registry_file = dir / "registry-standin.ini";
  fs::path old_dir = dir / "apps" / "Velquarin Old";
  fs::path uninstaller = old_dir / "Uninstall Velquarin.exe";
  // The VQ_UNINSTALLER variables steer the copied uninstaller. VQ_UNINSTALLER_EXIT is cleared so
  // that a value from the surrounding environment cannot change the run.
  vq_test::ScopedEnv env{{{"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"TEMP", temp_dir.string()},
                          {"VQ_UNINSTALLER_STATE", (data / run::kStateFileName).string()},
                          {"VQ_UNINSTALLER_REMOVE", "1"},
                          {"VQ_UNINSTALLER_REGISTRY", registry_file.string()},
                          {"VQ_UNINSTALLER_KEY", std::string(kOldUninstallKey)}},
                         {"VQ_UNINSTALLER_EXIT"}};
  std::shared_ptr<RemoveDialog> dialog = std::make_shared<RemoveDialog>();
};

TEST_F(CleanupPassOverThisMachine, AnAcceptedRemovalRunsTheOldUninstallerAndLeavesNothingOfTheOldBuild) {
  const auto reports = pass();

  EXPECT_EQ(dialog->shown, 1);
  // One argument per line. NSIS wants _?= last and takes the rest of the command line as the
  // directory, unquoted even with the space in "Velquarin Old".
  EXPECT_EQ(read_file(temp_dir / "uninstaller-args.txt"),
            "/S\n/KEEP_APP_DATA\n/currentuser\n--keep-shortcuts\n_?=" + old_dir.string() + "\n");
  // The uninstaller's working directory is outside the install directory, which is itself to be
  // removed.
  EXPECT_EQ(read_file(temp_dir / "uninstaller-cwd.txt"), std::string(kSystemDirectory));
  // The attempt was on disk before the uninstaller ran.
  const auto at_start = run::parse_state(read_file(temp_dir / "uninstaller-state.json"));
  ASSERT_TRUE(at_start.has_value());
  // Here running is set in the copy of the state taken while the uninstaller ran; in the final
  // state below it must be cleared again and the outcome filled in.
  EXPECT_TRUE(at_start->running.has_value());

  const auto state = run::load_state(data).state;
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->outcome, run::CleanupOutcome::removed);
  EXPECT_FALSE(state->running.has_value());
  EXPECT_FALSE(fs::exists(uninstaller));
  EXPECT_FALSE(fs::exists(old_dir)) << "the emptied install directory goes with its uninstaller";
  // A fresh port checks the shortcut after the removal, so the answer comes from what is on disk
  // and not from anything the pass remembered.
  const auto shortcut = port().check_shortcut();
  EXPECT_EQ(shortcut.code, 0);
  EXPECT_TRUE(shortcut.value) << "Velquarin.lnk opens this build";
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].outcome, run::ReportOutcome::removed);
  EXPECT_EQ(reports[0].scope, run::InstallScope::user);

  // The second pass has new objects throughout, so only the recorded outcome and the missing old
  // build can keep it quiet; the unchanged dialog count shows that the user is not asked again.
  EXPECT_TRUE(pass().empty()) << "a second pass reports nothing";
  EXPECT_EQ(dialog->shown, 1);
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
