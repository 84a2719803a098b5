/*
 * Checks when start at login may be changed and what the autostart entry then holds.
 * installed_app_path weighs the running executable against a recorded install location, which
 * FakeLocation supplies, and StartAtLoginPort passes calls on to its writer only for the installed
 * app. The writer is a recording fake in the first port tests and XdgAutostart in a temporary
 * config home in the later ones, which read the entry file back. Turning on and turning off take
 * two steps each in a fixed order, and the tests pin that order and the stop at a failed step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/resource.h>

#include <csignal>

#include "shell/autostart.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/login_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquarin_desktop_lib::autostart {
namespace {

namespace fs = std::filesystem;
using desktop_core::util::io::ErrorKind;
using platform::linux_ports::XdgAutostart;

// A recorded install location and canonical forms from a table.
class FakeLocation final : public InstallLocationPort {
 public:
  // The default is the directory of kExe, so an untouched FakeLocation makes kExe the installed
  // app.
  std::expected<std::optional<std::string>, IoError> location = std::optional<std::string>("/opt/velquarin");
  // Holds just the exceptions: a path without an entry is its own canonical form, so a test adds
  // one only for a link or a failing lookup.
  std::map<std::string, std::expected<std::string, IoError>> canonical;

  std::expected<std::optional<std::string>, IoError> install_location() const override { return location; }
  std::expected<std::string, IoError> canonical_text(const std::string& path) const override {
    const auto found = canonical.find(path);
    if (found != canonical.end()) return found->second;
    return path;
  }
};

constexpr const char* kExe = "/opt/velquarin/VelquarinDesktop.exe";

TEST(InstalledApp, ReasonsByWhatTheRecordAndTheFileSystemSay) {
  struct Case {
    const char* what;
    std::string exe;
    std::function<void(FakeLocation&)> setup;
    // Empty means the executable counts as installed and the answer must be kExe.
    std::optional<NotInstalledReason> reason;
  };
  // Gives a bare std::unexpected, which converts to either result type of FakeLocation, so the
  // same helper can fail the record and the canonical lookup. The setups capture it by reference,
  // so it has to outlive the loop below.
  const auto error = [](ErrorKind kind) { return std::unexpected(IoError(kind)); };
  // The table separates a record that is wrong from one that could not be read. InvalidData from
  // the record and NotFound from the canonical lookup give rule; Other and PermissionDenied give
  // read_failed. A location must also be its own canonical form: "/opt/velquarin" resolving to
  // "/srv/velquarin" is refused under rule, though the text of the record fits the executable.
  // Quotes around the whole value are taken off, so the quoted case still answers kExe.
  const Case cases[] = {
      {"installed", kExe, [](FakeLocation&) {}, std::nullopt},
      // On this machine a name in another case is another file: not the program installed there.
      {"name in other case", "/opt/velquarin/velquarindesktop.EXE", [](FakeLocation&) {},
       NotInstalledReason::not_the_running_exe},
      {"further extension", "/opt/velquarin/VelquarinDesktop.exe.old", [](FakeLocation&) {}, NotInstalledReason::name},
      {"network form", "//server/velquarin/VelquarinDesktop.exe", [](FakeLocation&) {}, NotInstalledReason::name},
      {"relative", "velquarin/VelquarinDesktop.exe", [](FakeLocation&) {}, NotInstalledReason::name},
      {"no record", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>(); },
       NotInstalledReason::no_record},
      {"value not a string", kExe, [&](FakeLocation& l) { l.location = error(ErrorKind::InvalidData); },
       NotInstalledReason::rule},
      {"record unreadable", kExe, [&](FakeLocation& l) { l.location = error(ErrorKind::Other); },
       NotInstalledReason::read_failed},
      {"root", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>("/"); }, NotInstalledReason::rule},
      {"trailing slash", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>("/opt/velquarin/"); },
       NotInstalledReason::rule},
      {"percent", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>("/opt/%TEMP%"); },
       NotInstalledReason::rule},
      {"no Windows name", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>("/opt/a:b"); },
       NotInstalledReason::rule},
      {"quoted", kExe, [](FakeLocation& l) { l.location = std::optional<std::string>("\"/opt/velquarin\""); },
       std::nullopt},
      {"another copy runs", "/home/a/VelquarinDesktop.exe", [](FakeLocation&) {},
       NotInstalledReason::not_the_running_exe},
      {"location gone", kExe,
       [&](FakeLocation& l) { l.canonical.emplace("/opt/velquarin", error(ErrorKind::NotFound)); },
       NotInstalledReason::rule},
      {"location busy", kExe,
       [&](FakeLocation& l) { l.canonical.emplace("/opt/velquarin", error(ErrorKind::PermissionDenied)); },
       NotInstalledReason::read_failed},
      {"location through a link", kExe,
       [](FakeLocation& l) { l.canonical.emplace("/opt/velquarin", std::string("/srv/velquarin")); },
       NotInstalledReason::rule},
  };
  for (const auto& c : cases) {
    FakeLocation location;
    c.setup(location);
    const auto answer = installed_app_path(c.exe, location);
    if (c.reason) {
      // An ASSERT, because error() on the next line may only be called when there is no value.
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(reason_name(answer.error()), reason_name(*c.reason)) << c.what;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not reached
      // while the answer holds a value.
      ASSERT_TRUE(answer.has_value()) << c.what << " " << reason_name(answer.error());
      EXPECT_EQ(*answer, kExe) << c.what;
    }
  }
}

TEST(StartAtLogin, WritesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    bool enable;
    // Keyed by the bare call name, without its arguments. A call with no entry succeeds, which is
    // why an empty map leads to done.
    std::map<std::string, std::uint32_t> answers;
    std::vector<std::string> calls;
    LoginItemAnswer answer;
  };
  // The command is the executable's path in double quotes; the writer gets it as a single text
  // after the app's name.
  const std::string set = "set app.velquarin.desktop \"" + std::string(kExe) + "\"";
  // Turning on writes the command first and clears the startup state second; turning off clears
  // the state first and deletes the command last. When the first step fails the second is not
  // called: with {"set", 5} the list of calls ends after set. The number itself makes no
  // difference to the answer, as 5 and 13 both give failed.
  const Case cases[] = {
      {true, {}, {set, "delete_startup_state app.velquarin.desktop"}, LoginItemAnswer::done},
      {true, {{"set", 5}}, {set}, LoginItemAnswer::failed},
      {true, {{"delete_startup_state", 5}}, {set, "delete_startup_state app.velquarin.desktop"}, LoginItemAnswer::failed},
      {false,
       {},
       {"delete_startup_state app.velquarin.desktop", "delete_run app.velquarin.desktop"},
       LoginItemAnswer::done},
      {false, {{"delete_startup_state", 13}}, {"delete_startup_state app.velquarin.desktop"}, LoginItemAnswer::failed},
      {false,
       {{"delete_run", 5}},
       {"delete_startup_state app.velquarin.desktop", "delete_run app.velquarin.desktop"},
       LoginItemAnswer::failed},
  };
  for (const auto& c : cases) {
    // A new writer for each case, as the recorded calls would otherwise pile up and the comparison
    // of whole lists would fail.
    auto writer = std::make_shared<vq_test::FakeLoginWriter>();
    writer->answers = c.answers;
    StartAtLoginPort port(kExe, writer, "app.velquarin.desktop", std::make_shared<FakeLocation>());
    EXPECT_EQ(port.set(c.enable), c.answer);
    EXPECT_EQ(writer->calls(), c.calls);
  }
}

TEST(StartAtLogin, RefusesAndLogsOnceWhenNotTheInstalledApp) {
  // Has to exist before the port is first asked, since the refusal is logged only that one time.
  vq_test::LogCapture logs;
  auto writer = std::make_shared<vq_test::FakeLoginWriter>();
  RefusalNotice notice;  // the process's own would have logged already in an earlier test
  // The file name is right but the directory is not the recorded "/opt/velquarin", so the refusal
  // comes from the comparison with the record and not from the name rule.
  StartAtLoginPort port("/home/a/VelquarinDesktop.exe", writer, "app.velquarin.desktop",
                              std::make_shared<FakeLocation>(), notice);
  EXPECT_EQ(port.set(true), LoginItemAnswer::not_this_process);
  EXPECT_TRUE(writer->calls().empty());
  EXPECT_FALSE(port.available());
  EXPECT_FALSE(port.available());
  // Three refusals came before this, one from set and two from available, and they share a single
  // line through the notice.
  EXPECT_EQ(logs.count("INFO velquarin_desktop_lib::autostart: start at login: this executable is not the installed "
                       "app; not synced reason=not_the_running_exe"),
            1u);
  // A double quote would end the quoted command early, so such a path has no command text; the tab
  // in the next path is refused as well.
  EXPECT_EQ(run_command_text("/opt/a\"b/VelquarinDesktop.exe"), std::nullopt);
  EXPECT_EQ(run_command_text("/opt/a\tb/VelquarinDesktop.exe"), std::nullopt);
}

// A file that cannot be opened reads as empty text, so the tests ask fs::exists when they mean
// that an entry is gone.
std::string read_all(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path).rdbuf();
  return out.str();
}

TEST(XdgAutostartEntry, StandsForTheRunAndStartupStateValues) {
  vq_test::TempDir home;
  const XdgAutostart entries(home.path());
  const auto entry = entries.entry_path("app.velquarin.desktop");
  // The suffix is added even though the app's name already ends in ".desktop", hence the doubled
  // ending.
  EXPECT_EQ(entry, home / "autostart" / "app.velquarin.desktop.desktop");

  // Nothing there: every delete is done.
  EXPECT_EQ(entries.delete_startup_state("app.velquarin.desktop"), 0u);
  EXPECT_EQ(entries.delete_run("app.velquarin.desktop"), 0u);

  ASSERT_EQ(entries.set("app.velquarin.desktop", "\"/opt/v$x/VelquarinDesktop.exe\""), 0u);
  const std::string written = read_all(entry);
  // The file holds two backslashes before the dollar sign. Quoting in an Exec line turns $ into
  // \$, and the escaping of string values in desktop files then doubles that backslash.
  EXPECT_NE(written.find("Exec=\"/opt/v\\\\$x/VelquarinDesktop.exe\"\n"), std::string::npos) << written;
  EXPECT_NE(written.find("\nIcon=velquarin\n"), std::string::npos) << written;

  // The session turned it off; clearing the state keeps the entry.
  std::ofstream(entry, std::ios::app) << "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
  ASSERT_EQ(entries.delete_startup_state("app.velquarin.desktop"), 0u);
  // Equal to the text saved before the two lines were added: both are removed and nothing else in
  // the entry changes.
  EXPECT_EQ(read_all(entry), written);
  ASSERT_EQ(entries.delete_run("app.velquarin.desktop"), 0u);
  EXPECT_FALSE(fs::exists(entry));

  // Through the port: turning it off when nothing is there is done; on then off leaves nothing behind.
  StartAtLoginPort port(kExe, std::make_shared<XdgAutostart>(home.path()), "app.velquarin.desktop",
                              std::make_shared<FakeLocation>());
  EXPECT_EQ(port.set(false), LoginItemAnswer::done);
  EXPECT_EQ(port.set(true), LoginItemAnswer::done);
  EXPECT_NE(read_all(entry).find("Exec=\"/opt/velquarin/VelquarinDesktop.exe\"\n"), std::string::npos);
  EXPECT_EQ(port.set(false), LoginItemAnswer::done);
  EXPECT_FALSE(fs::exists(entry));
}

// Both flavours in one config home, each under its own name; an entry the session switched off is turned on again.
TEST(XdgAutostartEntry, EachFlavourKeepsToItsOwnNameAndAnEnableUndoesASwitchOff) {
  vq_test::TempDir home;
  StartAtLoginPort release(kExe, std::make_shared<XdgAutostart>(home.path()), "app.velquarin.desktop",
                           std::make_shared<FakeLocation>());
  StartAtLoginPort dev(kExe, std::make_shared<XdgAutostart>(home.path()), "app.velquarin.desktop.dev",
                       std::make_shared<FakeLocation>());
  const fs::path release_entry = home / "autostart" / "app.velquarin.desktop.desktop";
  const fs::path dev_entry = home / "autostart" / "app.velquarin.desktop.dev.desktop";

  ASSERT_EQ(release.set(true), LoginItemAnswer::done);
  const std::string release_text = read_all(release_entry);
  ASSERT_EQ(dev.set(true), LoginItemAnswer::done);
  // The app's name goes into the file name and not into the text, so both flavours produce equal
  // entries.
  EXPECT_EQ(read_all(dev_entry), release_text) << "the same command under the other name";
  ASSERT_EQ(dev.set(false), LoginItemAnswer::done);
  EXPECT_FALSE(fs::exists(dev_entry));
  EXPECT_EQ(read_all(release_entry), release_text) << "the dev flavour leaves the release entry alone";

  std::ofstream(release_entry, std::ios::app) << "Hidden=true\nX-GNOME-Autostart-enabled=false\n";
  ASSERT_EQ(release.set(true), LoginItemAnswer::done);
  EXPECT_EQ(read_all(release_entry), release_text) << "switched on again";
}

// A disable whose state delete fails (the rewrite of the entry cannot be written) stops there: the entry stays.
TEST(XdgAutostartEntry, ADisableWhoseStateDeleteFailsLeavesTheEntry) {
  vq_test::TempDir home;
  StartAtLoginPort port(kExe, std::make_shared<XdgAutostart>(home.path()), "app.velquarin.desktop",
                        std::make_shared<FakeLocation>());
  const fs::path entry = home / "autostart" / "app.velquarin.desktop.desktop";
  ASSERT_EQ(port.set(true), LoginItemAnswer::done);
  // Gives the state delete something to remove, so that it has to rewrite the entry.
  std::ofstream(entry, std::ios::app) << "Hidden=true\n";
  const std::string switched_off = read_all(entry);

  // Files of this process may not grow past a few bytes while the port runs, so the rewrite fails.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write fails with an error instead, which is what the port has to handle.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  // Starts from the current limits so that the hard limit stays as it is; lowering it could not be
  // undone by an ordinary process.
  rlimit tiny = before;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // Kept in a variable and checked only after the limit and the handler are restored, because both
  // apply to the whole process, including any file the test framework writes.
  const LoginItemAnswer answer = port.set(false);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(answer, LoginItemAnswer::failed);
  // Deleting the file would not be stopped by a size limit, so the entry's survival shows that the
  // second step was not run. The equal text shows that the failed rewrite did not cut the entry
  // short either.
  EXPECT_EQ(read_all(entry), switched_off) << "the entry stays as it was";
}

}  // namespace
}  // namespace velquarin_desktop_lib::autostart
