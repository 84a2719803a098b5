#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/app/assembly/ports.hpp"
#include "core/import/generation_writer.hpp"
#include "core/store/generation.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "shell/startup/sequence.hpp"
#include "shell/startup_builders.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_signer.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace fs = std::filesystem;
namespace cleanup = desktop_core::app::electron_cleanup;
namespace os_vault = desktop_core::store::os_vault;
namespace cred = desktop_core::store::credential_store;
namespace af = desktop_core::store::atomic_file;
namespace gw = desktop_core::import::generation_writer;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

HttpClientFactory working_http() {
  return [] { return std::make_shared<vq_test::FakeHttpPort>(); };
}

TEST(WireUpdater, ABuildWithoutAnUpdaterGetsTheNullUpdaterAndSaysWhyWhenRefused) {
  namespace updater = desktop_core::updater;
  const vq_test::UpdateSigner signer;
  struct Case {
    std::string what;
    std::optional<std::string> key;
    updater::Target target;
    bool client_builds;
    std::vector<std::string> lines;
  };
  const std::string refused = "WARN velquarin_desktop_lib::wiring: updater: unavailable in this build code=";
  // The refusals in their order are build_config's table; here the wiring logs the one it got, never the key.
  const Case cases[] = {
      {"a default build", std::nullopt, update_target("windows"), true, {refused + "no_key"}},
      {"a key of another form", "not a key!", update_target("windows"), true, {refused + "bad_key"}},
      {"no target", signer.public_key_text(), update_target("none"), true, {refused + "no_target"}},
      // An acceptable configuration: the updater itself is what this build lacks, whatever a client would do.
      {"accepted", signer.public_key_text(), update_target("windows"), true, {}},
      {"accepted without a client", signer.public_key_text(), update_target("windows"), false, {}},
  };
  for (const auto& c : cases) {
    vq_test::LogCapture logs;
    int clients_asked = 0;
    const HttpClientFactory http = [&] {
      ++clients_asked;
      return c.client_builds ? std::make_shared<vq_test::FakeHttpPort>() : nullptr;
    };
    updater::UpdaterSettings settings;
    settings.current_version = std::string(kAppVersion);
    settings.public_key = c.key;
    const auto wired = wire_updater("/data", "app.velquarin.desktop", settings, c.target, http);
    ASSERT_NE(wired.port, nullptr);
    EXPECT_FALSE(wired.real);
    EXPECT_EQ(logs.lines(), c.lines) << c.what;
    EXPECT_EQ(clients_asked, 0) << c.what;
  }
  EXPECT_EQ(update_target("windows"), updater::Target::windows);
  EXPECT_EQ(update_target("macos"), updater::Target::macos);
  EXPECT_EQ(update_target("none"), updater::Target::none);
  EXPECT_EQ(update_target("Windows"), updater::Target::none);
  EXPECT_EQ(update_target(""), updater::Target::none);

  vq_test::LogCapture logs;
  const auto wired =
      wire_updater("/data", "app.velquarin.desktop", updater::UpdaterSettings{}, updater::Target::none, no_http_client());
  logs.clear();
  wired.port->tray_update_action();
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "DEBUG desktop_core::app::null: no updater in this build; the tray click does nothing"});
  EXPECT_EQ(wired.port->published_phase(), 0);
  EXPECT_EQ(wired.port->subscribe().get(), 0);
  auto first = std::make_shared<int>(1);
  wired.port->attach(first, std::make_shared<int>(2));
  EXPECT_EQ(first.use_count(), 1);
}

TEST(AnalyticsClientBuilder, ThreeForms) {
  const std::string secret(64, 'a');
  const std::string warning =
      "WARN velquarin_desktop_lib::wiring: the analytics client could not be built; no analytics delivery in this "
      "process";
  for (const auto& [address, http] :
       {std::pair<std::string, HttpClientFactory>{"https://ingest.example", no_http_client()},
        {"http://ingest.example", working_http()},
        {"", working_http()},
        {"https://", working_http()},
        {"https://user@ingest.example", working_http()}}) {
    vq_test::LogCapture logs;
    const auto slot = AnalyticsSlot::from(build_analytics_client(address, secret, http));
    EXPECT_EQ(slot.form(), AnalyticsSlot::Form::not_built) << address;
    EXPECT_EQ(logs.lines(), std::vector<std::string>{warning}) << address;
  }

  vq_test::LogCapture logs;
  const auto slot =
      AnalyticsSlot::from(build_analytics_client("https://ingest.example:8443/v2/", secret, working_http()));
  ASSERT_EQ(slot.form(), AnalyticsSlot::Form::client);
  const auto copy = slot.clone();
  ASSERT_NE(copy.client(), nullptr);
  EXPECT_EQ(copy.client()->ingest_address, "https://ingest.example:8443/v2/ingest");
  EXPECT_EQ(copy.client()->host, "ingest.example");
  EXPECT_EQ(copy.client()->http, slot.client()->http);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(AnalyticsSlot::off().clone().form(), AnalyticsSlot::Form::off);
}

class CleanupPortBuilder : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "install");
    std::ofstream(dir / "install" / "VelquarinDesktop.exe") << "exe";
    std::ofstream(dir / "registry.ini")
        << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\nInstallLocation=sz:"
        << (dir / "install").string() << "\n";
  }
  CleanupPortInputs inputs(std::optional<bool> elevated) {
    CleanupPortInputs in;
    in.registry = registry;
    in.location = std::make_shared<autostart::RegistryInstallLocation>(registry, "Velquarin");
    in.elevated = [elevated] { return elevated; };
    return in;
  }

  vq_test::TempDir dir;
  // The shortcut folders come from these.
  vq_test::ScopedEnv env{{{"HOME", (dir / "home").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_CONFIG_HOME", (dir / "config").string()}}};
  std::shared_ptr<const platform::linux_ports::RegistryStandin> registry =
      std::make_shared<platform::linux_ports::RegistryStandin>(dir / "registry.ini");
  std::string exe = (dir / "install" / "VelquarinDesktop.exe").string();
};

TEST_F(CleanupPortBuilder, NoPortForAnElevatedProcessOrAnotherExecutable) {
  struct Case {
    std::optional<bool> elevated;
    std::string exe;
    std::string reason;
  };
  const Case cases[] = {
      {true, exe, "elevated"},
      {std::nullopt, exe, "elevation_unknown"},
      {false, (dir / "install" / "Other.exe").string(), "name"},
      {false, (dir / "VelquarinDesktop.exe").string(), "not_the_running_exe"},
  };
  std::ofstream(dir / "VelquarinDesktop.exe") << "a copy";
  for (const auto& c : cases) {
    vq_test::LogCapture logs;
    EXPECT_EQ(build_cleanup_port(c.exe, inputs(c.elevated)), nullptr);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"INFO velquarin_desktop_lib::wiring: electron cleanup: not in "
                                                     "this process reason=" +
                                                     c.reason});
  }
}

TEST_F(CleanupPortBuilder, ThePortKeepsThisBuildsShortcutAndAnswersForTheOldInstall) {
  vq_test::LogCapture logs;
  const auto port = build_cleanup_port(exe, inputs(false));
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(logs.lines().empty());

  EXPECT_EQ(port->check_shortcut().code, 0);
  EXPECT_FALSE(port->check_shortcut().value);
  EXPECT_EQ(port->rewrite_shortcut(), 255);
  EXPECT_TRUE(port->check_shortcut().value);

  fs::create_directories(dir / "old");
  EXPECT_EQ(port->probe_old_exe((dir / "old").string()), cleanup::run::Presence::absent);
  fs::create_directory(dir / "old" / "Velquarin.exe");
  EXPECT_EQ(port->probe_old_exe((dir / "old").string()), cleanup::run::Presence::present);
  EXPECT_EQ(port->probe_old_exe("/no-such-mount/old"), cleanup::run::Presence::unknown);
  EXPECT_EQ(port->probe_old_exe("old"), cleanup::run::Presence::unknown);

  cleanup::run::CleanupInstall install;
  install.dir_text = (dir / "old").string();
  install.dir_physical = install.dir_text;
  EXPECT_EQ(port->still_installed(install).value, true);
  fs::remove(dir / "old" / "Velquarin.exe");
  EXPECT_EQ(port->still_installed(install).code, 0);
  EXPECT_EQ(port->still_installed(install).value, false);

  // The old build runs when a process of this user has its executable for an image.
  EXPECT_EQ(port->probe_running((dir / "old").string()), 0);
  EXPECT_EQ(port->probe_running("old"), 2);
  fs::copy_file("/bin/sleep", dir / "old" / "Velquarin.exe");
  const std::string old_exe = (dir / "old" / "Velquarin.exe").string();
  // The pipe's write end closes at the exec, so its end of file says the child runs the old executable.
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(old_exe.c_str(), old_exe.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(exec_seen[1]);
  char byte = 0;
  EXPECT_EQ(::read(exec_seen[0], &byte, 1), 0);
  ::close(exec_seen[0]);
  const std::uint8_t running = port->probe_running((dir / "old").string());
  EXPECT_EQ(running, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  fs::remove(dir / "old" / "Velquarin.exe");

  // A record that names the root is never swept.
  install.dir_text = "/";
  EXPECT_EQ(port->migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 0, 0}));
  EXPECT_EQ(port->probe_attempt(cleanup::run::RunningAttempt{0, 1}), 2);
  EXPECT_EQ(port->probe_attempt(cleanup::run::RunningAttempt{1, std::nullopt}), 2);
  // This process: its own start time says it runs; any other start time names another process.
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int index = 3; index <= 22 && fields >> field; ++index) {
  }
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(port->probe_attempt(cleanup::run::RunningAttempt{self, std::stoull(field)}), 0);
  EXPECT_EQ(port->probe_attempt(cleanup::run::RunningAttempt{self, std::stoull(field) + 1}), 1);
  EXPECT_EQ(port->open_apps_settings(), 0);               // no opener handed in
  EXPECT_EQ(port->ask_removal(cleanup::run::InstallScope::user), 2);  // no dialog handed in
}

TEST_F(CleanupPortBuilder, TheRemovalOfferAndTheSettingsPageGoThroughTheShellsServices) {
  std::vector<std::string> shown;
  std::uint8_t answer = 1;
  auto in = inputs(false);
  in.language = [] { return std::string("de"); };
  in.lookup = [](const std::string& language, std::string_view key) { return language + ":" + std::string(key); };
  in.confirm = [&](const std::string& title, const std::string& message, const std::string& first,
                   const std::string& second) {
    shown = {title, message, first, second};
    return answer;
  };
  std::vector<std::string> opened;
  in.open_link = [&](std::uint8_t kind, const std::string& link) {
    opened.push_back(std::to_string(kind) + " " + link);
    return true;
  };
  const auto port = build_cleanup_port(exe, std::move(in));
  ASSERT_NE(port, nullptr);

  EXPECT_EQ(port->ask_removal(cleanup::run::InstallScope::machine), 0);
  EXPECT_EQ(shown,
            (std::vector<std::string>{"de:desktop.migration.cleanupTitle", "de:desktop.migration.cleanupMachineMessage",
                                      "de:desktop.migration.cleanupNotNow", "de:desktop.migration.cleanupRemove"}));
  answer = 0;
  EXPECT_EQ(port->ask_removal(cleanup::run::InstallScope::user), 1);
  EXPECT_EQ(shown[1], "de:desktop.migration.cleanupUserMessage");
  answer = 2;
  EXPECT_EQ(port->ask_removal(cleanup::run::InstallScope::user), 2);

  EXPECT_EQ(port->open_apps_settings(), 255);
  EXPECT_EQ(opened, std::vector<std::string>{"3 ms-settings:appsfeatures"});
}

TEST_F(CleanupPortBuilder, LeftoversGoOnlyWhenTheyAreTheVerifiedFiles) {
  const auto port = build_cleanup_port(exe, inputs(false));
  ASSERT_NE(port, nullptr);
  const fs::path old_dir = dir / "apps" / "Velquarin";
  const auto install_with = [&](const fs::path& uninstaller) {
    fs::create_directories(old_dir);
    std::ofstream(uninstaller) << "uninstaller";
    struct stat info {};
    EXPECT_EQ(::stat(uninstaller.c_str(), &info), 0);
    cleanup::run::CleanupInstall install;
    install.dir_text = old_dir.string();
    install.dir_physical = old_dir.string();
    install.uninstaller = uninstaller.string();
    install.uninstaller_id = import_env::file_identity(info.st_dev, info.st_ino);
    return install;
  };

  // The verified uninstaller and the emptied directory go.
  auto install = install_with(old_dir / "Uninstall Velquarin.exe");
  EXPECT_EQ(port->remove_uninstaller(install), 255);
  EXPECT_FALSE(fs::exists(old_dir));

  // A replaced uninstaller (another file under the name) stays, and so does everything else.
  install = install_with(old_dir / "Uninstall Velquarin.exe");
  std::ofstream(old_dir / "replacement") << "someone else's";
  fs::rename(old_dir / "replacement", old_dir / "Uninstall Velquarin.exe");
  EXPECT_EQ(port->remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(old_dir / "Uninstall Velquarin.exe"));
  fs::remove_all(old_dir);

  // A second name for the uninstaller makes it not the verified file alone.
  install = install_with(old_dir / "Uninstall Velquarin.exe");
  fs::create_hard_link(old_dir / "Uninstall Velquarin.exe", dir / "second-name");
  EXPECT_EQ(port->remove_uninstaller(install), 0);
  EXPECT_TRUE(fs::exists(old_dir / "Uninstall Velquarin.exe"));
  fs::remove(dir / "second-name");

  // Gone already: the directory is removed only when empty; one that still holds files stays, counted done.
  std::ofstream(old_dir / "user-data.txt") << "x";
  fs::remove(old_dir / "Uninstall Velquarin.exe");
  EXPECT_EQ(port->remove_uninstaller(install), 255);
  EXPECT_TRUE(fs::exists(old_dir / "user-data.txt"));

  // Not applicable, and never for a directory at or above a protected one.
  install.scope = cleanup::run::InstallScope::machine;
  EXPECT_EQ(port->remove_uninstaller(install), 2);
  install.scope = cleanup::run::InstallScope::user;
  install.dir_text = "/";
  EXPECT_EQ(port->remove_uninstaller(install), 0);
}

TEST_F(CleanupPortBuilder, TheCandidateIsTheOldBuildWhereItsRecordSaysWithFilesOfItsOwn) {
  const auto port = build_cleanup_port(exe, inputs(false));
  ASSERT_NE(port, nullptr);
  const fs::path old_dir = dir / "apps" / "Velquarin";
  const std::string uninstaller = (old_dir / "Uninstall Velquarin.exe").string();
  const auto lay_out = [&] {
    fs::remove_all(dir / "apps");
    fs::create_directories(old_dir);
    std::ofstream(old_dir / "Velquarin.exe") << "old";
    vq_test::write_versioned_exe(old_dir / "Velquarin.exe", vq_test::version_resource());
    std::ofstream(uninstaller) << "uninstaller";
  };
  const cleanup::UninstallRecord record{old_dir.string(), "\"" + uninstaller + "\" /currentuser"};
  const auto code = [&](const cleanup::UninstallRecord& r, cleanup::run::InstallScope scope = cleanup::run::InstallScope::user) {
    const auto answer = port->check_candidate(r, scope);
    const auto* refused = std::get_if<cleanup::CandidateRefusal>(&answer);
    return refused ? int{refused->code} : -1;
  };

  lay_out();
  auto answer = port->check_candidate(record, cleanup::run::InstallScope::user);
  ASSERT_TRUE(std::holds_alternative<cleanup::CleanupCandidate>(answer)) << code(record);
  const auto& candidate = std::get<cleanup::CleanupCandidate>(answer);
  EXPECT_EQ(candidate.install.dir_physical, fs::canonical(old_dir).string());
  EXPECT_EQ(candidate.install.uninstaller, uninstaller);
  EXPECT_EQ(candidate.held.size(), 2u);
  EXPECT_EQ(candidate.version, (std::array<std::uint64_t, 3>{1, 4, 2}));
  struct stat info {};
  ASSERT_EQ(::stat(uninstaller.c_str(), &info), 0);
  EXPECT_EQ(candidate.install.uninstaller_id, import_env::file_identity(info.st_dev, info.st_ino));
  const auto machine = port->check_candidate(record, cleanup::run::InstallScope::machine);
  ASSERT_TRUE(std::holds_alternative<cleanup::CleanupCandidate>(machine));
  EXPECT_TRUE(std::get<cleanup::CleanupCandidate>(machine).held.empty());

  struct Case {
    const char* what;
    std::function<cleanup::UninstallRecord()> arrange;
    int code;
  };
  const Case cases[] = {
      {"no old executable",
       [&] {
         fs::remove(old_dir / "Velquarin.exe");
         return record;
       },
       0},
      {"no uninstaller",
       [&] {
         fs::remove(uninstaller);
         return record;
       },
       4},
      {"no program in the command",
       [&] {
         return cleanup::UninstallRecord{old_dir.string(), "uninstall now"};
       },
       4},
      {"uninstaller outside",
       [&] {
         return cleanup::UninstallRecord{old_dir.string(), "/usr/bin/rm.exe"};
       },
       5},
      {"second hard link",
       [&] {
         fs::create_hard_link(uninstaller, dir / "apps" / "copy");
         return record;
       },
       5},
      {"reached through a link",
       [&] {
         fs::create_directory_symlink(old_dir, dir / "apps" / "alias");
         const auto alias = (dir / "apps" / "alias").string();
         return cleanup::UninstallRecord{alias, "\"" + alias + "/Uninstall Velquarin.exe\""};
       },
       5},
      {"the root",
       [&] {
         return cleanup::UninstallRecord{"/", "\"" + uninstaller + "\""};
       },
       6},
      {"this build's directory",
       [&] {
         std::ofstream(dir / "install" / "Uninstall.exe") << "x";
         return cleanup::UninstallRecord{(dir / "install").string(), (dir / "install" / "Uninstall.exe").string()};
       },
       7},
      {"another product name",
       [&] {
         vq_test::write_versioned_exe(old_dir / "Velquarin.exe",
                                      vq_test::version_resource({.product_name = u"velquarin", .product_version = u"1.4.2"}));
         return record;
       },
       9},
      {"no version resource",
       [&] {
         fs::remove(old_dir / "Velquarin.exe.version");
         return record;
       },
       9},
      {"a version of two parts",
       [&] {
         vq_test::write_versioned_exe(old_dir / "Velquarin.exe", vq_test::version_resource({.product_version = u"1.4"}));
         return record;
       },
       9},
  };
  for (const auto& c : cases) {
    lay_out();
    const auto r = c.arrange();
    EXPECT_EQ(code(r), c.code) << c.what;
  }
}

TEST_F(CleanupPortBuilder, TheSweepAsksTheRecordAgainBeforeItDeletes) {
  const auto port = build_cleanup_port(exe, inputs(false));
  ASSERT_NE(port, nullptr);
  const fs::path old_dir = dir / "apps" / "Velquarin";
  fs::create_directories(old_dir);
  fs::create_directories(dir / "home" / "Desktop");
  const auto shortcut = dir / "home" / "Desktop" / "manual.lnk";
  ASSERT_TRUE(platform::linux_ports::DesktopEntryLinks()
                  .save_link(shortcut.string(), (old_dir / "manual.pdf").string(), "/", std::nullopt)
                  .has_value());
  cleanup::run::CleanupInstall install;
  install.dir_text = old_dir.string();
  install.dir_physical = old_dir.string();

  // Someone pointed the user-writable record at another directory since the clean-up read it.
  std::ofstream(dir / "registry.ini", std::ios::app)
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" << import_env::kOldUninstallKey
      << "]\nUninstallString=sz:/elsewhere/u.exe\n[HKCU\\Software\\" << import_env::kOldUninstallKey
      << "]\nInstallLocation=sz:/elsewhere\n";
  EXPECT_EQ(port->migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 0, 1}));
  EXPECT_TRUE(fs::exists(shortcut));

  // The record is gone as the removal left it: the dangling shortcut goes.
  std::ofstream(dir / "registry.ini")
      << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\nInstallLocation=sz:"
      << (dir / "install").string() << "\n";
  EXPECT_EQ(port->migrate_shortcuts(install), (cleanup::ShortcutCounts{0, 1, 0}));
  EXPECT_FALSE(fs::exists(shortcut));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

os_vault::VaultProvider provider_over(std::shared_ptr<vq_test::FakeCredentialStore> store) {
  return os_vault::VaultProvider("app.velquarin.desktop", os_vault::store_factory([store](const cred::Modifiers&) {
    return std::expected<std::shared_ptr<cred::CredentialStore>, cred::StoreError>(store);
  }));
}

TEST(VaultHandle, AnOpenedVaultIsTheHandleUnsupportedIsNoVaultOtherFailuresPassOn) {
  const os_vault::VaultError refused{os_vault::VaultErrorKind::PlatformFailure, 1312};
  struct Case {
    const char* what;
    std::optional<cred::StoreErrorCase> probe_failure;
    bool vault;                               // a handle with a vault
    std::optional<os_vault::VaultError> error;  // or this failure
  };
  const Case cases[] = {
      {"works", std::nullopt, true, std::nullopt},
      {"no default store", cred::StoreErrorCase::NoDefaultStore, false, std::nullopt},
      {"not supported by the store", cred::StoreErrorCase::NotSupportedByStore, false, std::nullopt},
      {"platform failure", cred::StoreErrorCase::PlatformFailure, false, refused},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<vq_test::FakeCredentialStore>();
    if (c.probe_failure) store->fail_next_get(*c.probe_failure, "Windows error code 1312");
    const VaultHandle handle = vault_handle(provider_over(store).open("p"));
    ASSERT_EQ(handle.has_value(), !c.error) << c.what;
    if (c.error) {
      EXPECT_EQ(handle.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_EQ(handle->has_value(), c.vault) << c.what;
    if (c.vault) {
      EXPECT_EQ((*handle)->service(), "app.velquarin.desktop");
    }
  }
  EXPECT_EQ(vault_handle(std::unexpected(os_vault::OpenError(refused))).error(), refused);
}

TEST(VaultHandle, TheOpenerProbesWithTheGenerationIdAndWithoutAServiceHasNoVault) {
  constexpr std::string_view kGeneration = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
  const auto unsupported = [](const std::expected<os_vault::OsVault, os_vault::OpenError>& opened) {
    return !opened && std::holds_alternative<os_vault::Unsupported>(opened.error());
  };
  EXPECT_TRUE(unsupported(vault_opener(std::nullopt, std::string(kGeneration))->open()));

  auto store = std::make_shared<vq_test::FakeCredentialStore>();
  const auto opener = vault_opener(provider_over(store), std::string(kGeneration));
  const auto opened = opener->open();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->service(), "app.velquarin.desktop");
  EXPECT_EQ(store->calls(), std::vector<std::string>{"get app.velquarin.desktop.probe/" + std::string(kGeneration)});

  store->fail_next_get(cred::StoreErrorCase::NoDefaultStore);
  EXPECT_TRUE(unsupported(opener->open()));
  store->fail_next_get(cred::StoreErrorCase::NoStorageAccess, "Windows error code 5");
  const auto blocked = opener->open();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(std::get<os_vault::VaultError>(blocked.error()),
            (os_vault::VaultError{os_vault::VaultErrorKind::NoStorageAccess, 5}));
}

class FirstGenerationFiles : public testing::Test {
 protected:
  static constexpr std::string_view kId = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
  static constexpr std::string_view kDefaults = "{\n  \"schemaVersion\": 1\n}\n";

  fs::path generation(std::string_view name = kId) const { return dir / "gen" / std::string(name); }
  // Fails the step after the rename of every write, as a directory sync that failed would.
  static af::StepHook sync_fails() {
    return [](af::Step step, bool) -> std::optional<IoError> {
      if (step == af::Step::Renamed) return IoError(ErrorKind::PermissionDenied);
      return std::nullopt;
    };
  }

  vq_test::TempDir dir;
  vq_test::LogCapture logs;
};

TEST_F(FirstGenerationFiles, DefaultSettingsAndTheOriginThatNamesTheGeneration) {
  ASSERT_TRUE(write_default_config(generation(), false));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_FALSE(fs::exists(generation() / desktop_core::store::generation::kFallbackOriginFile));

  ASSERT_TRUE(write_default_config(generation(), true));
  const std::string origin = read_text(generation() / desktop_core::store::generation::kFallbackOriginFile);
  EXPECT_EQ(origin, "{\"generation\":\"" + std::string(kId) + "\",\"schema\":1}");
  EXPECT_EQ(origin.size(), 64u);
  // What the clean-up and the start read back.
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_TRUE(logs.lines().empty());

  // A directory whose name is no generation id: config.json is written first, the origin never.
  for (const std::string_view name :
       {"0F6A1D2E-3B4C-4D5E-8F60-718293A4B5C6", "gen-one", "00000000-0000-0000-0000-000000000000"}) {
    const auto refused = write_default_config(generation(name), true);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput) << name;
    EXPECT_EQ(refused.error().display(), kNoGenerationIdText) << name;
    EXPECT_EQ(read_text(generation(name) / "config.json"), kDefaults) << name;
    EXPECT_FALSE(fs::exists(generation(name) / desktop_core::store::generation::kFallbackOriginFile)) << name;
    EXPECT_TRUE(write_default_config(generation(name), false)) << name;
  }
}

TEST_F(FirstGenerationFiles, AFailedDirectorySyncStillCountsAfterItsWarningAFailedWriteIsTheAnswer) {
  ASSERT_TRUE(write_default_config(generation(), true, sync_fails()));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                "WARN velquarin_desktop_lib::wiring: the default settings were written, the directory sync failed "
                "kind=PermissionDenied",
                "WARN import: fallback origin written, directory sync failed kind=PermissionDenied"}));
  // Two statements, so that the repeat gate never holds back the second as a repeat of the first.
  EXPECT_NE(logs.events()[0].site, logs.events()[1].site);

  // A file where the generation directory should be: nothing is written and the system's error is the answer.
  logs.clear();
  std::ofstream(dir / "occupied") << "x";
  const auto failed = write_default_config(dir / "occupied", false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().os_code().has_value());
  EXPECT_TRUE(logs.lines().empty());

  // A write stopped before its rename leaves the earlier file as it was.
  const af::StepHook stop_before_rename = [](af::Step step, bool) -> std::optional<IoError> {
    if (step == af::Step::Closed) return IoError(ErrorKind::StorageFull);
    return std::nullopt;
  };
  std::ofstream(generation() / "config.json", std::ios::trunc) << "earlier";
  const auto stopped = write_default_config(generation(), false, stop_before_rename);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::StorageFull);
  EXPECT_EQ(read_text(generation() / "config.json"), "earlier");
}

TEST_F(FirstGenerationFiles, TheSeedFileHoldsTheSeedsSettingsAndTheMarkItsApplicationAsksFor) {
  startup::FallbackSeed seed;
  seed.theme = "dark";
  seed.auto_start = true;
  ASSERT_TRUE(write_first_generation(generation(), seed, 1'700'000'000'000, true));
  EXPECT_EQ(read_text(generation() / "config.json"), kDefaults);
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(dir.path(), kId));
  EXPECT_EQ(read_text(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"autoStart\": true,\n  \"theme\": \"dark\",\n  \"electronFallback\": {\n"
            "    \"seededAt\": 1700000000000\n  }\n}\n");
  EXPECT_TRUE(logs.lines().empty());

  // The start applies it over the defaults once.
  const vq_test::FixedWallClock clock{1'700'000'000'500};
  EXPECT_EQ(gw::apply_fallback_seed_file(generation(), clock), gw::SeedApplication::applied);
  EXPECT_NE(read_text(generation() / "config.json").find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_FALSE(fs::exists(generation() / gw::kSeedFile));

  logs.clear();
  ASSERT_TRUE(write_first_generation(generation("1f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6"), seed, 0, false,
                                     sync_fails()));
  EXPECT_TRUE(logs.contains("WARN import: fallback seed file written, directory sync failed kind=PermissionDenied"));
}

TEST_F(FirstGenerationFiles, ASeedTooLargeIsStoredAsTheCautiousSeedAndFailedDefaultsDropIt) {
  // Larger than a state file may be: the cautious seed, the mark without any setting, takes its place.
  startup::FallbackSeed huge;
  huge.theme = std::string(af::STATE_FILE_CAP, 'd');
  ASSERT_TRUE(write_first_generation(generation(), huge, 5, false));
  EXPECT_EQ(read_text(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"electronFallback\": {\n    \"seededAt\": 5\n  }\n}\n");
  EXPECT_TRUE(logs.contains("WARN import: the fallback seed is too large to store; the cautious seed is written"));

  // The defaults cannot be written: the seed is dropped with them.
  std::ofstream(dir / "occupied") << "x";
  EXPECT_FALSE(write_first_generation(dir / "occupied" / "gen", huge, 5, false));
  EXPECT_FALSE(fs::exists(dir / "occupied" / "gen"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::wiring
