// The updater as a user of the default build meets it: no update key, so the updater is unavailable, said once per
// start, and the program runs on; and an install attempt an earlier process handed off is settled by the next
// start, once. The configured program's updater against the case's update host: a newer signed offer ends with its
// installer held and one ready line, Quit then starts that installer before the program ends, and the dashboard's
// install button starts it to restart the program; an offer signed by another key, or naming its installer
// elsewhere, is refused and leaves nothing behind; safe mode's tray check offers an elevated user the download page.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/net/endpoints.hpp"
#include "core/updater/fetch/manifest.hpp"
#include "core/updater/nsis/installer.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/program/tray_menu.hpp"
#include "tests/support/program/program_case.hpp"
#include "tests/support/setup_standin.hpp"
#include "tests/support/update_host.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
namespace json = desktop_core::json;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kUnavailable =
    "WARN velquarin_desktop_lib::wiring: updater: unavailable in this build code=no_key\n";
constexpr std::string_view kSettled = "INFO desktop_core::updater::intent: updater: the update attempt is settled";

TEST(Updater, TheDefaultBuildSaysOncePerStartThatItHasNoUpdaterAndRunsOn) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  for (int start = 0; start < 2; ++start) {
    vq_test::ProgramRun& run = c.launch();
    ASSERT_TRUE(run.wait_for(kHello)) << run.err();
    EXPECT_EQ(run.count(kUnavailable), 1u) << run.err();
    EXPECT_TRUE(ends_cleanly(c, run));
  }
}

// An attempt of an earlier process, handed off eleven minutes ago to 3.0.3 while 3.0.2 still runs.
void store_ended_attempt(const vq_test::ProgramCase& c) {
  const fs::path path = c.data_dir() / "launch-state.json";
  auto state = json::parse(vq_test::read_file(path));
  ASSERT_TRUE(state && state->if_object()) << vq_test::read_file(path);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  json::Object intent;
  intent.insert_or_assign("attemptId", json::Value("0f7c2a9e-3b1d-4c5e-8a6f-1d2e3f4a5b6c"));
  intent.insert_or_assign("from", json::Value("3.0.2"));
  intent.insert_or_assign("to", json::Value("3.0.3"));
  intent.insert_or_assign("state", json::Value("handed-off"));
  const auto handed_off = static_cast<std::uint64_t>((now - std::chrono::minutes(11)).count());
  intent.insert_or_assign("handedOffAt", json::Value(handed_off));
  state->if_object()->insert_or_assign("installIntent", json::Value(std::move(intent)));
  auto text = json::to_pretty(*state);
  ASSERT_TRUE(text);
  vq_test::write_file(path, *text);
}

TEST(Updater, AnAttemptHandedOffLongAgoIsSettledByTheNextStartOnce) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  store_ended_attempt(c);

  vq_test::ProgramRun& settling = c.launch();
  ASSERT_TRUE(settling.wait_for(kSettled)) << settling.err();
  ASSERT_TRUE(settling.wait_for(kHello)) << settling.err();
  EXPECT_EQ(settling.count(kSettled), 1u);
  EXPECT_THAT(vq_test::read_file(c.data_dir() / "launch-state.json"), HasSubstr("\"settled\""));
  ASSERT_TRUE(ends_cleanly(c, settling));

  vq_test::ProgramRun& later = c.launch();
  ASSERT_TRUE(later.wait_for(kHello)) << later.err();
  EXPECT_THAT(later.err(), Not(HasSubstr(std::string(kSettled))));
  EXPECT_TRUE(ends_cleanly(c, later));
}

constexpr std::string_view kReady = "INFO desktop_core::updater::machine: updater: an update is ready code=ready";
constexpr std::string_view kCheckFailed = "WARN desktop_core::updater::machine: updater: the check failed code=";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The configured program with its install recorded and the case's update host, which the tests give an offer.
class ConfiguredUpdater : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(c.setup_error(), "");
    ASSERT_TRUE(signer) << "the build folder holds no update key pair";
    host = c.https_host();
    ASSERT_TRUE(host) << c.setup_error();
    record_install(c);
  }

  // Serves `manifest` at the manifest address of every cohort and the 3.0.3 stand-in installer at its own.
  void offer(const std::string& manifest) {
    desktop_core::net::CloudEndpoints endpoints;
    endpoints.update_host = std::string(vq_test::kUpdateHostName);
    vq_test::Reply reply;
    reply.body = manifest;
    for (std::uint8_t bucket = 0; bucket < 10; ++bucket) {
      const auto url = desktop_core::updater::fetch::manifest_url(endpoints, signer->key_id(), true, bucket);
      ASSERT_TRUE(url);
      host->on("GET", std::string(url->path()), reply);
    }
    vq_test::Reply served;
    served.body = installer;
    host->on("GET", path, served);
  }

  // As an ordinary user: the updater never stages for an elevated process. The stand-in installer records its
  // start in installer_record().
  vq_test::ProgramRun& start(vq_test::LaunchOptions options = {}) {
    options.ordinary_user = true;
    options.env[vq_test::kSetupRecordVariable] = installer_record().string();
    return c.launch(options);
  }
  fs::path installer_record() const { return c.root() / "setup.record"; }

  // The candidates held and the downloads left under updates/.
  std::vector<std::string> staged() const {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(c.data_dir() / "updates", error), end; !error && it != end;
         it.increment(error)) {
      const std::string file = fs::relative(it->path(), c.data_dir() / "updates").string();
      if (it->is_regular_file(error) && (file.starts_with("candidates/") || file.find(".part") != std::string::npos)) {
        found.push_back(file);
      }
    }
    return found;
  }

  vq_test::ProgramCase c{{}, vq_test::ProgramBuild::configured};
  std::optional<vq_test::UpdateSigner> signer = vq_test::configured_update_signer();
  vq_test::HttpsServer* host = nullptr;
  const std::string name = desktop_core::updater::nsis::expected_installer_name("Velquarin", {3, 0, 3});
  const std::string path = "/zelmo/3.0.3/" + name;
  const std::string installer = vq_test::setup_standin_bytes("3.0.3");
};

TEST_F(ConfiguredUpdater, ANewerSignedOfferIsHeldAsACandidateWithOneReadyLine) {
  offer(vq_test::manifest_text("3.0.3", vq_test::update_url(path), signer->sign(bytes_of(installer), name).base64));
  vq_test::ProgramRun& run = start();
  ASSERT_TRUE(run.wait_for(kReady)) << run.err();
  ASSERT_TRUE(run.wait_for(kHello)) << run.err();
  EXPECT_EQ(run.count(kReady), 1u);
  EXPECT_THAT(run.err(), Not(HasSubstr(std::string(kCheckFailed))));
  const auto files = staged();
  const auto held = [](const std::string& f) { return f.starts_with("candidates/"); };
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), held))
      << testing::PrintToString(files);
  EXPECT_TRUE(ends_cleanly(c, run));
}

// Quit from the tray with the candidate held: the installer is started once for the install folder (an exit
// never restarts into the new version), after the attempt was handed off, and the program ends.
TEST_F(ConfiguredUpdater, QuitWithAHeldCandidateStartsItsInstallerOnceAndEnds) {
  offer(vq_test::manifest_text("3.0.3", vq_test::update_url(path), signer->sign(bytes_of(installer), name).base64));
  vq_test::ProgramRun& run = start();
  ASSERT_TRUE(run.wait_for(kReady)) << run.err();
  ASSERT_TRUE(run.wait_for(kIconShown)) << run.err();
  const auto menu = running_menu(c, run);
  ASSERT_TRUE(menu);
  ASSERT_TRUE(click(c, *menu, "Quit"));

  const auto end = run.wait(std::chrono::seconds(15));
  ASSERT_TRUE(end) << "the program did not end within 15 s of the Quit\n" << run.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_EQ(run.count("INFO desktop_core::app::update_install: updater: the installer runs code=launched"), 1u)
      << end->err;
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(installer_record()); })) << end->err;
  EXPECT_THAT(vq_test::read_file(installer_record()),
              HasSubstr("args /P /UPDATE /D=" + c.install_dir().string() + "\n"));
  const std::string state = vq_test::read_file(c.data_dir() / "launch-state.json");
  EXPECT_THAT(state, HasSubstr("\"handed-off\""));
  EXPECT_THAT(state, HasSubstr("\"handedOffAt\""));
  // The installer waited for the app lock and ended with the program.
  EXPECT_TRUE(vq_test::eventually([&] { return c.leftovers().empty(); })) << testing::PrintToString(c.leftovers());
}

// The dashboard's install button with the candidate held: with translation off nothing asks first, the installer
// is started once for the install folder and to restart the program, and the program ends for it; the installer
// then starts the program again once the app lock is free.
TEST_F(ConfiguredUpdater, TheDashboardsInstallButtonStartsTheInstallerOnceAndItRestartsTheProgram) {
  offer(vq_test::manifest_text("3.0.3", vq_test::update_url(path), signer->sign(bytes_of(installer), name).base64));
  // The window manager gives the window the focus that the page's install command asks for.
  ASSERT_TRUE(c.start_window_manager()) << c.setup_error();
  vq_test::LaunchOptions options;
  options.accessibility = true;
  vq_test::ProgramRun& run = start(options);
  ASSERT_TRUE(run.wait_for(kReady)) << run.err();
  const auto settings = c.read_accessible(run, {.until = {"Settings"}, .press = {"Settings"}});
  ASSERT_TRUE(settings.done) << settings.err << settings.tree;
  // The banner above carries the same label: the panel's own button is pressed.
  const auto pressed =
      c.read_accessible(run, {.until = {"Update v3.0.3 is ready to install.", "Restart and update to 3.0.3"},
                              .press = {"#btnUpdatePrimary"}});
  ASSERT_TRUE(pressed.done) << pressed.err << pressed.tree;

  const auto end = run.wait();
  ASSERT_TRUE(end) << "the program did not end after the install was asked for\n" << run.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(installer_record()); })) << end->err;
  EXPECT_THAT(vq_test::read_file(installer_record()),
              HasSubstr("args /P /UPDATE /R /D=" + c.install_dir().string() + "\n"));

  // The program the installer restarts is the installed one; it writes to the same standard error.
  std::optional<pid_t> restarted;
  ASSERT_TRUE(vq_test::eventually([&] {
    for (const std::string& process : c.leftovers(std::chrono::milliseconds(0))) {
      if (process.ends_with(" " + c.exe().string())) restarted = static_cast<pid_t>(std::stol(process));
    }
    return restarted.has_value();
  })) << testing::PrintToString(c.leftovers(std::chrono::milliseconds(0))) << run.err();
  EXPECT_TRUE(vq_test::eventually([&] { return run.count(kHello) == 2; })) << run.err();
  ASSERT_EQ(::kill(*restarted, SIGTERM), 0);
  EXPECT_TRUE(vq_test::eventually([&] { return run.count(kFinalLine) == 2; })) << run.err();
  EXPECT_EQ(run.count("INFO desktop_core::app::windows: updater: the dashboard's install ended code=started"), 1u)
      << run.err();
  EXPECT_EQ(run.count("INFO desktop_core::app::update_install: updater: the installer runs code=launched"), 1u)
      << run.err();
  EXPECT_EQ(run.count(kCleanExit), 2u) << run.err();
  EXPECT_TRUE(c.leftovers().empty()) << testing::PrintToString(c.leftovers());
}

// Safe mode's "Check for updates" asks the update host: an elevated process never installs, so the offer is one
// to install by hand, shown as the installer download offer; accepting it opens the site's download page.
TEST_F(ConfiguredUpdater, SafeModesCheckOffersAnElevatedUserTheDownloadPage) {
  offer(vq_test::manifest_text("3.0.3", vq_test::update_url(path), signer->sign(bytes_of(installer), name).base64));
  const auto record = record_opened_links(c);
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  mark_two_unstable_launches(c);

  vq_test::LaunchOptions options;
  options.accessibility = true;
  vq_test::ProgramRun& safe = c.launch(options);
  ASSERT_TRUE(safe.wait_for(kSafeMode)) << safe.err();
  ASSERT_TRUE(safe.wait_for(kIconShown)) << safe.err();
  const auto running = running_menu(c, safe);
  ASSERT_TRUE(running);
  ASSERT_TRUE(click(c, *running, "Check for updates"));
  const auto offered = c.read_accessible(
      safe, {.until = {"Version 3.0.3 is available. Download the installer to update."},
             .press = {"Download the installer from the website"}});
  EXPECT_TRUE(offered.done) << offered.err << offered.tree << safe.err();
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(record); })) << safe.err();
  EXPECT_EQ(vq_test::read_file(record), std::string(build_settings::kWebsiteUrl) + "download/\n");
  EXPECT_TRUE(staged().empty()) << testing::PrintToString(staged());
  safe.signal(SIGTERM);
  const auto end = safe.wait();
  ASSERT_TRUE(end) << safe.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_TRUE(c.leftovers().empty()) << testing::PrintToString(c.leftovers());
}

// The end of the session with the candidate held: an installer that hands the process over is not started then,
// and the exit goes on.
TEST_F(ConfiguredUpdater, ATerminationWithAHeldCandidateStartsNoInstaller) {
  offer(vq_test::manifest_text("3.0.3", vq_test::update_url(path), signer->sign(bytes_of(installer), name).base64));
  vq_test::ProgramRun& run = start();
  ASSERT_TRUE(run.wait_for(kReady)) << run.err();
  ASSERT_TRUE(run.wait_for(kHello)) << run.err();
  EXPECT_TRUE(ends_cleanly(c, run, SIGTERM, std::chrono::seconds(10)));
  EXPECT_THAT(run.err(), Not(HasSubstr("updater: the install begins")));
  EXPECT_FALSE(fs::exists(installer_record()));
}

struct RefusedOffer {
  const char* name;
  bool other_key;
  const char* url_path;  // where the manifest says the installer is; null: where it is
  const char* code;
};

class ConfiguredRefusal : public ConfiguredUpdater, public testing::WithParamInterface<RefusedOffer> {};

TEST_P(ConfiguredRefusal, IsLoggedAndLeavesNoCandidateNorPart) {
  const RefusedOffer& refused = GetParam();
  vq_test::SignOptions options;
  options.other_key = refused.other_key;
  const std::string url = refused.url_path ? "https://localhost" + std::string(refused.url_path) + name
                                           : vq_test::update_url(path);
  offer(vq_test::manifest_text("3.0.3", url, signer->sign(bytes_of(installer), name, options).base64));
  vq_test::ProgramRun& run = start();
  const std::string line = std::string(kCheckFailed) + refused.code;
  ASSERT_TRUE(run.wait_for(line)) << run.err();
  ASSERT_TRUE(run.wait_for(kHello)) << run.err();
  EXPECT_THAT(run.err(), Not(HasSubstr(std::string(kReady))));
  EXPECT_TRUE(ends_cleanly(c, run));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Offers, ConfiguredRefusal,
                         testing::Values(RefusedOffer{"SignedByAnotherKey", true, nullptr, "signature:key_id"},
                                         RefusedOffer{"InstallerOutsideItsVersionsFolder", false, "/zelmo/3.0.4/",
                                                      "refused:url"}),
                         [](const testing::TestParamInfo<RefusedOffer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace program_suite
