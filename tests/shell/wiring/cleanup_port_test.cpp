// The clean-up port's factory and the shell services it hands the port: which process gets a port (and the line
// that says why another gets none), the once-per-process latch, the removal window over the native dialogs, and the
// settings page handed to the desktop's default handler.

#include "shell/wiring/cleanup_port.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/app/electron_cleanup/run/state_files.hpp"
#include "shell/core_context.hpp"
#include "shell/dialog.hpp"
#include "shell/platform/linux/registry_standin.hpp"
#include "shell/platform/linux/shortcuts.hpp"
#include "tests/support/cleanup_fakes.hpp"
#include "tests/support/lifecycle_fakes.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::wiring {
namespace {

namespace fs = std::filesystem;
namespace cleanup = desktop_core::app::electron_cleanup;
using platform::MessageDialog;
using platform::MessageResult;

std::string not_in_this_process(std::string_view reason) {
  return "INFO velquarin_desktop_lib::wiring: electron cleanup: not in this process reason=" + std::string(reason);
}

class NoDialog final : public import_env::ConfirmDialog {
 public:
  std::uint8_t confirm(std::string_view, std::string_view, std::string_view, std::string_view) override { return 2; }
};
class English final : public import_env::LanguageSource {
 public:
  std::string language() const override { return "en"; }
};
class NoOpener final : public import_env::LinkOpener {
 public:
  bool open(std::uint8_t, std::string_view) override { return false; }
};

class CleanupPortFactory : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install);
    std::ofstream(exe) << "this build";
    record_install(install);
  }
  void record_install(const fs::path& location) {
    std::ofstream(registry_file) << "[HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Velquarin]\n"
                                 << "InstallLocation=sz:" << location.string() << "\n";
  }
  CleanupPortHost host(std::optional<bool> elevated = false) const {
    CleanupPortHost h;
    h.registry = registry;
    h.location = std::make_shared<autostart::RegistryInstallLocation>(registry, "Velquarin");
    h.links = std::make_shared<platform::linux_ports::DesktopEntryLinks>();
    h.elevated = [elevated] { return elevated; };
    return h;
  }
  static import_env::CleanupServices services() {
    return {std::make_shared<NoDialog>(), std::make_shared<English>(), std::make_shared<NoOpener>()};
  }

  vq_test::TempDir temp;
  fs::path dir = fs::canonical(temp.path());
  fs::path install = dir / "Programs" / "Velquarin";
  fs::path exe = install / "VelquarinDesktop.exe";
  fs::path registry_file = dir / "registry-standin.ini";
  std::shared_ptr<const platform::linux_ports::RegistryStandin> registry =
      std::make_shared<platform::linux_ports::RegistryStandin>(registry_file);
};

TEST_F(CleanupPortFactory, OnlyTheInstalledExecutableOfAProcessThatIsNotElevatedGetsAPortAndOnlyOnce) {
  struct Case {
    const char* what;
    std::function<std::string()> arrange;  // the running executable
    std::optional<bool> elevated;
    const char* reason;
  };
  const Case cases[] = {
      {"elevated", [this] { return exe.string(); }, true, "elevated"},
      {"its elevation unknown", [this] { return exe.string(); }, std::nullopt, "elevation_unknown"},
      {"a copy outside its install directory",
       [this] {
         fs::copy_file(exe, dir / "VelquarinDesktop.exe", fs::copy_options::overwrite_existing);
         return (dir / "VelquarinDesktop.exe").string();
       },
       false, "not_the_running_exe"},
      {"no own record",
       [this] {
         std::ofstream(registry_file) << "";
         return exe.string();
       },
       false, "no_record"},
      {"a record of another form",
       [this] {
         record_install(install.string() + "/");
         return exe.string();
       },
       false, "rule"},
      {"another executable name", [this] { return (install / "Velquarin.exe").string(); }, false, "name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    record_install(install);
    const std::string running = c.arrange();
    CleanupPortLatch latch;
    vq_test::LogCapture logs;
    EXPECT_EQ(cleanup_port(latch, running, services(), host(c.elevated)), nullptr);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{not_in_this_process(c.reason)});
    // The latch is taken: a second call answers none without a line, whatever it would have answered.
    record_install(install);
    logs.clear();
    EXPECT_EQ(cleanup_port(latch, exe.string(), services(), host()), nullptr);
    EXPECT_TRUE(logs.lines().empty());
  }

  CleanupPortLatch latch;
  vq_test::LogCapture logs;
  const auto port = cleanup_port(latch, exe.string(), services(), host());
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(dynamic_cast<const import_env::CleanupOsPort&>(*port).installed_exe(), exe.string());
  EXPECT_EQ(cleanup_port(latch, exe.string(), services(), host()), nullptr);
  EXPECT_TRUE(logs.lines().empty());

  // The runner asks its factory once per pass, on the thread it runs on.
  int asked = 0;
  CleanupRunner runner([&] {
    ++asked;
    return port;
  });
  runner.run_pass();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(process_elevated().has_value());
  // The installer backend's elevation port answers the same.
  EXPECT_EQ(ProcessElevation().is_elevated().value(), process_elevated().value());
}

class RecordingAnalytics final : public vq_test::QuietAnalytics {
 public:
  std::uint8_t report_electron_cleanup(const desktop_core::analytics::CleanupReport& report) override {
    reports.push_back(report);
    return 1;
  }
  std::vector<desktop_core::analytics::CleanupReport> reports;
};

TEST(CleanupRunner, RunsThePassOverTheFactorysPortTheDataDirectoryAndTheAnalyticsPort) {
  namespace run = cleanup::run;
  vq_test::TempDir data;
  // An earlier pass's state for an import, and the marker that blocks the clean-up.
  run::CleanupState state;
  state.route = run::CleanupRoute::bridge;
  state.source_id = "3f2b8c1e-9a4d-4e7b-8c21-5d6e7f809a1b";
  ASSERT_TRUE(run::write_state(data.path(), state).written());
  ASSERT_TRUE(run::write_blocked_marker(data.path(), run::CleanupCode::attempt_unknown).written());
  const auto analytics = std::make_shared<RecordingAnalytics>();
  std::shared_ptr<const cleanup::CleanupPort> given;
  int asked = 0;
  CleanupRunner runner(
      [&] {
        ++asked;
        return given;
      },
      cleanup_pass({data.path(), build_core_context(data.path()).import, analytics}));

  runner.run_pass();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(analytics->reports.empty()) << "no port, no pass";
  EXPECT_EQ(run::load_state(data.path()).state, state);

  const auto port = std::make_shared<vq_test::ScriptedCleanupPort>();
  given = port;
  runner.run_pass();
  ASSERT_EQ(analytics->reports.size(), 1u);
  EXPECT_EQ(analytics->reports[0].outcome, run::ReportOutcome::gave_up);
  EXPECT_EQ(analytics->reports[0].code, run::CleanupCode::attempt_unknown);
  EXPECT_EQ(run::load_state(data.path()).state->outcome, run::CleanupOutcome::gave_up);
  EXPECT_EQ(port->count("ask_removal"), 0u);
}

// A backend that answers as scripted and records what it was asked.
class ScriptedBackend final : public dialog::MessageBackend {
 public:
  MessageResult show(MessageDialog request) override {
    requests.push_back(std::move(request));
    return result;
  }
  MessageResult result = MessageResult::of(MessageResult::Kind::cancel);
  std::vector<MessageDialog> requests;
};

std::string dialog_warn(std::string_view text) { return "WARN velquarin_desktop_lib::dialog: " + std::string(text); }

TEST(CleanupConfirmDialog, TheSecondButtonIsOneTheFirstOrClosedIsZeroNotShownIsTwo) {
  using Kind = MessageResult::Kind;
  struct Case {
    const char* what;
    MessageResult result;
    std::uint8_t answer;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Remove", MessageResult::chosen("Remove"), 1, {}},
      {"Not now", MessageResult::chosen("Not now"), 0, {}},
      {"closed", MessageResult::of(Kind::cancel), 0, {}},
      {"not shown", MessageResult::of(Kind::not_shown), 2, {dialog_warn("a dialog could not be shown")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto backend = std::make_shared<ScriptedBackend>();
    backend->result = c.result;
    NativeConfirmDialog confirm(
        std::make_shared<dialog::NativeDialogs>(backend, std::make_shared<dock::DockPresence>()));
    vq_test::LogCapture logs;
    EXPECT_EQ(confirm.confirm("Remove the old version?", "It is no longer needed.", "Not now", "Remove"), c.answer);
    ASSERT_EQ(backend->requests.size(), 1u);
    EXPECT_EQ(backend->requests[0].first_label, "Not now");
    EXPECT_EQ(backend->requests[0].second_label, "Remove");
    EXPECT_EQ(logs.lines(), c.lines);
  }

  // The event loop is gone: posted through the loop, the dialog counts as not shown.
  const auto gone = std::make_shared<ShellSlot>();
  NativeConfirmDialog looped(std::make_shared<dialog::NativeDialogs>(std::make_shared<dialog::LoopDialogs>(gone),
                                                                     std::make_shared<dock::DockPresence>()));
  vq_test::LogCapture logs;
  EXPECT_EQ(looped.confirm("Title", "Message", "Not now", "Remove"), 2);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{dialog_warn("a dialog could not be shown")});
}

TEST(CleanupConfirmDialog, ARemovalWindowWhoseButtonsReadTheSameIsNotShown) {
  // A language whose two button texts are the same.
  desktop_core::i18n::Export texts;
  texts.strings = desktop_core::i18n::SortedMap<desktop_core::i18n::KeyTexts>(
      {{"xx", desktop_core::i18n::KeyTexts({{"desktop.migration.cleanupNotNow", "OK"},
                                            {"desktop.migration.cleanupRemove", "OK"}})}});
  class Xx final : public import_env::LanguageSource {
   public:
    std::string language() const override { return "xx"; }
  };
  const auto backend = std::make_shared<ScriptedBackend>();
  import_env::CleanupPortParts parts;
  parts.services = {std::make_shared<NativeConfirmDialog>(
                        std::make_shared<dialog::NativeDialogs>(backend, std::make_shared<dock::DockPresence>())),
                    std::make_shared<Xx>(), std::make_shared<NoOpener>()};
  parts.texts = texts;
  const import_env::CleanupOsPort port(std::move(parts));
  vq_test::LogCapture logs;
  EXPECT_EQ(port.ask_removal(cleanup::run::InstallScope::user), 2);
  EXPECT_TRUE(backend->requests.empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{dialog_warn("a confirmation with two equal buttons was not shown")});
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// GIO finds the default handler through the XDG folders of the environment, read once per process: this is the
// only test of the suite that reaches GIO, and its folders are the same for every run of it in one process. GIO
// sees a handler come and go through its folder monitors, so each step waits until it does.
TEST(AppsSettingsPage, TheLinkGoesToTheDefaultHandlerOfItsScheme) {
  static vq_test::TempDir dir;
  const fs::path record = dir / "record";
  const fs::path handler = dir / "handler.sh";
  std::ofstream(handler) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                         << record.string() << ".part'\nmv '" << record.string() << ".part' '" << record.string()
                         << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  const fs::path applications = dir / "data" / "applications";
  fs::create_directories(applications);
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "system");
  // The scheme's default is named, as a desktop names it; whether there is a handler is whether its entry exists.
  std::ofstream(dir / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/ms-settings=vq-settings.desktop\n";
  const fs::path entry = applications / "vq-settings.desktop";
  const std::string entry_text = "[Desktop Entry]\nType=Application\nName=Settings\nExec=" + handler.string() +
                                 " %u\nMimeType=x-scheme-handler/ms-settings;\nNoDisplay=true\n";
  const vq_test::ScopedEnv env({{"XDG_DATA_HOME", (dir / "data").string()},
                                {"XDG_CONFIG_HOME", (dir / "config").string()},
                                {"XDG_DATA_DIRS", (dir / "system").string()},
                                {"XDG_CONFIG_DIRS", (dir / "system").string()},
                                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}},
                               {"XDG_CURRENT_DESKTOP", "DISPLAY"});
  // What an earlier run of this test in the process recorded says nothing about this one.
  fs::remove(record);

  const auto opener = std::make_shared<WindowLinkOpener>(std::make_shared<links::Links>(links::gio_opener()));
  import_env::CleanupPortParts parts;
  parts.services = {std::make_shared<NoDialog>(), std::make_shared<English>(), opener};
  const import_env::CleanupOsPort port(parts);

  // No handler of the scheme: the opener fails.
  fs::remove(entry);
  EXPECT_TRUE(vq_test::eventually([&] { return port.open_apps_settings() == 0; }));

  // A handler: it gets the page as its one argument.
  std::ofstream(entry) << entry_text;
  EXPECT_TRUE(vq_test::eventually([&] { return port.open_apps_settings() == 255; }));
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(file_text(record), "1\nms-settings:appsfeatures\n");

  // A rule that refuses the page answers so before the opener is asked; the opener checks the rule again, so the
  // page does not pass under another kind.
  parts.link_rule = [](std::uint8_t, std::string_view) { return false; };
  EXPECT_EQ(import_env::CleanupOsPort(parts).open_apps_settings(), 2);
  EXPECT_FALSE(opener->open(1, "ms-settings:appsfeatures"));
}

}  // namespace
}  // namespace velquarin_desktop_lib::wiring
