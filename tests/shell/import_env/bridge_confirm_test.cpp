// The confirmation of the older build's bridge on real files, and the hand-back that starts it: the location rule on
// both forms of path, the version test, every refusal with its line, the list of eight, a bridge changed after its
// confirmation, and a real start of a stand-in bridge that records how it was started.

#include "shell/import_env/bridge_confirm.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/rt/clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/version_block.hpp"

namespace velquarin_desktop_lib::import_env {
namespace {

namespace fs = std::filesystem;
namespace rt = desktop_core::rt;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;

// A file that cannot be opened gives an empty string, not an error, so a caller has to wait until
// the file exists before it reads.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log line is compared whole, level and prefix included, so a change of its wording fails each
// refusal row at once.
std::string refusal(std::string_view reason) {
  return "INFO import: bridge not confirmed reason=" + std::string(reason);
}

// Both functions judge text alone: none of these paths has to exist. The Windows table goes
// through `bridge_location`, the local one through `posix::bridge_location`.
TEST(BridgeLocation, TheCandidateIsAPlainLocalExecutableOutsideTheRunningOnesDirectory) {
  struct Case {
    const char* candidate;
    const char* own;
    std::string answer;  // the normalised candidate, or the reason's name
  };
  // The first row loses its `\\?\` prefix in the answer, while the second keeps its upper-case
  // extension, so normalising does not change case. `C:\Old.exe\Velquarin` is refused because the
  // extension counts in the last component only. An own path that is not absolute gives
  // `own_unknown`, however good the candidate is.
  const Case windows[] = {
      {"\\\\?\\C:\\Old\\Velquarin.exe", "C:\\Apps\\Velquarin\\VelquarinDesktop.exe", "C:\\Old\\Velquarin.exe"},
      {"C:\\Old\\Velquarin.EXE", "C:\\Apps\\Velquarin\\VelquarinDesktop.exe", "C:\\Old\\Velquarin.EXE"},
      {"C:\\Old\\Velquarin.exe.bak", "C:\\Apps\\VelquarinDesktop.exe", "not_local"},
      {"C:\\Old.exe\\Velquarin", "C:\\Apps\\VelquarinDesktop.exe", "not_local"},
      {"\\\\server\\share\\Velquarin.exe", "C:\\Apps\\VelquarinDesktop.exe", "not_local"},
      {"Old\\Velquarin.exe", "C:\\Apps\\VelquarinDesktop.exe", "not_local"},
      {"C:\\Old\\Velquarin.exe", "VelquarinDesktop.exe", "own_unknown"},
      {"c:\\apps\\VELQUARIN\\sub\\Velquarin.exe", "C:\\Apps\\Velquarin\\VelquarinDesktop.exe", "inside_own_dir"},
      {"C:\\Apps\\Velquarin\\VelquarinDesktop.exe", "C:\\Apps\\Velquarin\\VelquarinDesktop.exe", "inside_own_dir"},
      // A sibling whose name begins like the directory's is not inside it.
      {"C:\\Apps\\Velquarin Old\\Velquarin.exe", "C:\\Apps\\Velquarin\\VelquarinDesktop.exe",
       "C:\\Apps\\Velquarin Old\\Velquarin.exe"},
  };
  // Folds both outcomes into one string so that a single column can hold either. They cannot be
  // mixed up: an accepted path here begins with a drive or a slash, a reason's name does not.
  const auto answer = [](const std::expected<std::string, BridgeReason>& got) {
    return got ? *got : std::string(reason_name(got.error()));
  };
  for (const auto& c : windows) EXPECT_EQ(answer(bridge_location(c.candidate, c.own)), c.answer) << c.candidate;
  // A doubled slash is refused, not collapsed. The own directory is compared without regard to
  // case in this form too: `/APPS/Velquarin/Old` counts as inside `/apps/velquarin`.
  const Case local[] = {
      {"/old/Velquarin.exe", "/apps/velquarin/VelquarinDesktop.exe", "/old/Velquarin.exe"},
      {"/old//Velquarin.exe", "/apps/velquarin/VelquarinDesktop.exe", "not_local"},
      {"/old/Velquarin.sh", "/apps/velquarin/VelquarinDesktop.exe", "not_local"},
      {"/APPS/Velquarin/Old/Velquarin.exe", "/apps/velquarin/VelquarinDesktop.exe", "inside_own_dir"},
      {"/old/Velquarin.exe", "apps/VelquarinDesktop.exe", "own_unknown"},
  };
  for (const auto& c : local) EXPECT_EQ(answer(posix::bridge_location(c.candidate, c.own)), c.answer) << c.candidate;
}

// Only minor and patch are passed in, so the caller has to make sure that the bridge's major is 2.
// Parts left out of the expected text count as zero: "2" accepts 2.0.0.
TEST(BridgeVersion, TheBridgeIsAtLeastTheExpectedVersionOfMajorTwo) {
  struct Case {
    const char* expected;
    std::uint64_t minor;
    std::uint64_t patch;
    bool ok;
  };
  // The minor decides first: 2.4.0 passes against "2.3.9" although its patch is lower. With equal
  // minors the patch decides, so 2.4.1 fails against "2.4.2". The value ending in 616 is one past
  // the 64-bit maximum: wrapped it would be 0, and minor 4 would wrongly pass. The last row shows
  // that the maximum itself still is a valid patch.
  const Case cases[] = {
      {"2.4", 4, 1, true},       {"2.4", 4, 0, true},  {"2.4", 3, 9, false},   {"2", 0, 0, true},
      {"2.4.1", 4, 1, true},     {"2.4.2", 4, 1, false}, {"2.3.9", 4, 0, true}, {"3.0", 9, 9, false},
      {"2.4.1.0", 4, 1, false},  {"2.", 4, 1, false},  {"", 4, 1, false},     {"2.a", 4, 1, false},
      {"2.14.3-beta.1", 14, 3, false},
      // A run of 21 digits does not fit 64 bits: it fails, and never wraps to a small number.
      {"2.100000000000000000000", 4, 1, false},
      {"2.18446744073709551615", 4, 1, false},
      {"2.18446744073709551616", 4, 1, false},
      {"2.4.18446744073709551615", 4, UINT64_MAX, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_version_ok(c.expected, c.minor, c.patch), c.ok) << c.expected << " " << c.minor << "." << c.patch;
  }
}

// Lays out two installs side by side in a temporary directory, the running one and the older one,
// both as real files. Tests change the files, the clock or `own_unreadable`, and the confirmations
// made by `confirmations()` see the change.
class Bridge : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(own.parent_path());
    std::ofstream(own) << "this build";
    lay_out();
  }
  // The old build's executable with its version resource.
  void lay_out(const vq_test::VersionFixture& version = {.product_version = u"2.4.1"}) {
    // May be called again to rewrite the bridge with other version strings. The version data lies
    // in a file beside the executable, named like it with ".version" added, so removing or
    // replacing the executable leaves that data in place.
    fs::create_directories(bridge.parent_path());
    vq_test::write_versioned_exe(bridge, vq_test::version_resource(version));
  }
  // The own path is asked for through a callback that reads the fixture's members at each call, so
  // a test can flip `own_unreadable` after construction. The callback holds `this`: the result
  // must not outlive the fixture.
  BridgeConfirmations confirmations(VersionReader reader = read_version_info) {
    return BridgeConfirmations(clock, std::move(reader), [this]() -> std::expected<fs::path, IoError> {
      if (own_unreadable) return std::unexpected(IoError(ErrorKind::NotFound));
      return own;
    });
  }

  vq_test::TempDir temp;
  // Canonical already: the hand-back starts only a path that is its own canonical form.
  fs::path dir = fs::canonical(temp.path());
  // Built from `dir`, which is built from `temp`: members are initialised in the order of their
  // declaration, so these lines must keep theirs.
  fs::path own = dir / "Velquarin" / "VelquarinDesktop.exe";
  fs::path bridge = dir / "Old" / "Velquarin.exe";
  // Time moves only when a test advances it. It is shared so that a version reader can let time
  // pass for the very confirmation that is calling it.
  std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
  bool own_unreadable = false;
};

// Each row breaks one thing in an otherwise good layout, so that the reason logged can come from
// that thing alone.
TEST_F(Bridge, EachRefusalHasItsReasonAndItsLine) {
  struct Case {
    const char* what;
    // Runs after the layout is reset and before the confirmations are made; it may change the
    // files first.
    std::function<fs::path()> arrange;  // the path handed in
    std::string expected;               // the expected version text
    // A factory, so that each row gets a reader of its own, which may move the clock or touch the
    // files in the middle of a confirmation.
    std::function<VersionReader()> reader;
    const char* reason;                 // none: confirmed
  };
  const auto at = [](fs::path p) { return [p] { return p; }; };
  const auto version = [this](std::u16string text) {
    return [this, text] {
      lay_out({.product_version = text});
      return bridge;
    };
  };
  const auto plain = [] { return VersionReader(read_version_info); };
  const Case cases[] = {
      {"2.4.1 against 2.4", at(bridge), "2.4", plain, nullptr},
      {"2.4.1.0 against 2.4", version(u"2.4.1.0"), "2.4", plain, nullptr},
      {"2.3.9 against 2.4", version(u"2.3.9"), "2.4", plain, "version"},
      {"3.0.0 against 2.4", version(u"3.0.0"), "2.4", plain, "version"},
      {"2.4.1.7 against 2.4", version(u"2.4.1.7"), "2.4", plain, "version"},
      {"a run of 21 digits in the bridge's version", version(u"2.4.100000000000000000000"), "2.4", plain, "version"},
      {"a run of 21 digits in the expected version", at(bridge), "2.100000000000000000000", plain, "version"},
      {"inside the own directory in another case",
       [this] {
         // On a case-sensitive file system this is a different directory from the own one and is
         // refused all the same. The copy has no version file beside it, yet the reason is the
         // location, which therefore comes before the version.
         const fs::path inside = dir / "VELQUARIN" / "old" / "Velquarin.exe";
         fs::create_directories(inside.parent_path());
         fs::copy_file(bridge, inside);
         return inside;
       },
       "2.4", plain, "inside_own_dir"},
      {"the running executable under another name",
       [this] {
         // The path lies outside the own directory and the version file stays, so only the file's
         // identity, shared through the hard link, gives it away. The old name has to go first,
         // since a link cannot be created over it.
         fs::remove(bridge);
         fs::create_hard_link(own, bridge);
         return bridge;
       },
       "2.4", plain, "own_exe"},
      {"a directory", [this] {
         // The name still ends in ".exe", so the location rule passes and the file's type has to
         // decide.
         fs::remove(bridge);
         fs::create_directory(bridge);
         return bridge;
       },
       "2.4", plain, "not_regular"},
      {"a link", [this] {
         // The link leads to a perfectly good bridge; it is refused for being a link, not for its
         // target.
         fs::rename(bridge, dir / "Old" / "real.exe");
         fs::create_symlink(dir / "Old" / "real.exe", bridge);
         return bridge;
       },
       "2.4", plain, "not_regular"},
      {"not there", at(dir / "Gone" / "Velquarin.exe"), "2.4", plain, "not_regular"},
      {"a relative path", at("Old/Velquarin.exe"), "2.4", plain, "not_local"},
      {"not an executable's name", at(dir / "Old" / "Velquarin.exe.version"), "2.4", plain, "not_local"},
      {"not UTF-8", at(dir / "Old" / "Velquarin\xff.exe"), "2.4", plain, "not_local"},
      {"the running executable unknown",
       [this] {
         own_unreadable = true;
         return bridge;
       },
       "2.4", plain, "own_unknown"},
      {"no version resource",
       [this] {
         fs::remove(bridge.string() + ".version");
         return bridge;
       },
       "2.4", plain, "version_info"},
      {"a product name in another case",
       [this] {
         // Unlike the directory comparison, the product name must match in case, and to the last
         // blank.
         lay_out({.product_name = u"velquarin", .product_version = u"2.4.1"});
         return bridge;
       },
       "2.4", plain, "product"},
      {"a product name with a trailing blank",
       [this] {
         lay_out({.product_name = u"Velquarin ", .product_version = u"2.4.1"});
         return bridge;
       },
       "2.4", plain, "product"},
      {"another internal name",
       [this] {
         lay_out({.product_version = u"2.4.1", .internal_name = u"Velquarin Helper"});
         return bridge;
       },
       "2.4", plain, "not_electron"},
      {"a slow version read", at(bridge), "2.4",
       [this] {
         return VersionReader([this](const std::string& path) {
           // One nanosecond over the limit. Together with the next row, which takes exactly five
           // seconds and is confirmed, this fixes the limit as inclusive.
           clock->advance(std::chrono::seconds(5) + std::chrono::nanoseconds(1));
           return read_version_info(path);
         });
       },
       "out_of_time"},
      {"a version read that takes the whole limit", at(bridge), "2.4",
       [this] {
         return VersionReader([this](const std::string& path) {
           clock->advance(std::chrono::seconds(5));
           return read_version_info(path);
         });
       },
       nullptr},
      {"rewritten during the read", at(bridge), "2.4",
       [this] {
         return VersionReader([this](const std::string& path) {
           // Read before the file is touched, so the strings returned are good and only a second
           // look at the file can notice the change.
           auto strings = read_version_info(path);
           std::ofstream(bridge, std::ios::app) << " and more";
           return strings;
         });
       },
       "changed"},
      {"replaced under its name during the read", at(bridge), "2.4",
       [this] {
         return VersionReader([this](const std::string& path) {
           auto strings = read_version_info(path);
           // The copy has the same bytes, so comparing contents would find nothing; what differs
           // is the file now standing under the name.
           fs::copy_file(bridge, dir / "Old" / "copy.exe");
           fs::rename(dir / "Old" / "copy.exe", bridge);
           return strings;
         });
       },
       "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes what the previous row left behind, then lays out a good bridge again. The own
    // executable is not rewritten, so names that differ only in case must be separate directories
    // here.
    fs::remove_all(dir / "Old");
    fs::remove_all(dir / "VELQUARIN");
    own_unreadable = false;
    lay_out();
    const fs::path path = c.arrange();
    // New for each row, so its list starts empty and the check of `confirmed_paths()` below sees
    // this row's result alone.
    auto confirming = confirmations(c.reader());
    vq_test::LogCapture logs;
    EXPECT_EQ(confirming.confirm_bridge(path, c.expected), c.reason == nullptr);
    if (c.reason) {
      // Exactly one line: a refusal stops at its first reason. A confirmation logs nothing.
      EXPECT_EQ(logs.lines(), std::vector<std::string>{refusal(c.reason)});
      EXPECT_TRUE(confirming.confirmed_paths().empty());
    } else {
      EXPECT_TRUE(logs.lines().empty());
      EXPECT_EQ(confirming.confirmed_paths(), std::vector<std::string>{path.string()});
    }
  }
}

TEST_F(Bridge, ThePortsOtherOperations) {
  auto confirming = confirmations();
  EXPECT_EQ(confirming.current_exe().value(), own);
  // Flipped after construction: the own path is asked for again at each call, not remembered from
  // the first.
  own_unreadable = true;
  EXPECT_EQ(confirming.current_exe().error().kind(), ErrorKind::NotFound);
  // With the own path unreadable the answer is false, even for the own executable itself.
  EXPECT_FALSE(confirming.lies_in_own_place(bridge));
  EXPECT_FALSE(confirming.lies_in_own_place(own));
}

// A launcher that records what it was asked to start and the file behind the descriptor.
struct RecordingLauncher {
  // Entry i here and entry i of `files` belong to the same start. The launcher returned below
  // holds `this`, so the recorder must outlive it.
  std::vector<std::string> programs;
  std::vector<std::string> files;  // the descriptor's file, as /proc shows it
  bool fails = false;
  BridgeLauncher launcher() {
    return [this](const std::string& program, int fd) -> std::expected<void, IoError> {
      programs.push_back(program);
      // Looked up within the call, because a descriptor's number says something about the file
      // only while it is open. Both entries are made before the failure is returned, so a failed
      // start is counted too.
      files.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string());
      if (fails) return std::unexpected(IoError(ErrorKind::PermissionDenied));
      return {};
    };
  }
};

TEST_F(Bridge, TheListKeepsEightAndTheHandBackStartsOnlyTheConfirmedFile) {
  auto confirming = confirmations();
  std::vector<fs::path> bridges;
  for (int i = 0; i < 9; ++i) {
    bridges.push_back(dir / ("Old" + std::to_string(i)) / "Velquarin.exe");
    fs::create_directories(bridges.back().parent_path());
    vq_test::write_versioned_exe(bridges.back(), vq_test::version_resource({.product_version = u"2.4.1"}));
    ASSERT_TRUE(confirming.confirm_bridge(bridges.back(), "2.4"));
  }
  // The ninth drops the oldest; confirming one again moves it to the end without a second entry.
  ASSERT_TRUE(confirming.confirm_bridge(bridges[1], "2.4"));
  // Nine confirmations leave 1 to 8, since 0 is dropped; confirming 1 again takes it from the
  // front to the end: 2, 3, 4, 5, 6, 7, 8, 1.
  std::vector<std::string> expected;
  for (int i : {2, 3, 4, 5, 6, 7, 8, 1}) expected.push_back(bridges[static_cast<std::size_t>(i)].string());
  EXPECT_EQ(confirming.confirmed_paths(), expected);

  RecordingLauncher recording;
  // Bridge 0 is unchanged on disk but has left the list, and only the list counts.
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[0].string(), recording.launcher()), HandBack::no_confirmation);
  // The same file under a name that is not the confirmed path.
  fs::create_directory_symlink(bridges[2].parent_path(), dir / "alias");
  EXPECT_EQ(launch_confirmed_bridge(confirming, (dir / "alias" / "Velquarin.exe").string(), recording.launcher()),
            HandBack::no_confirmation);
  EXPECT_TRUE(recording.programs.empty());

  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[2].string(), recording.launcher()), HandBack::started);
  EXPECT_EQ(recording.programs, std::vector<std::string>{bridges[2].string()});
  EXPECT_EQ(recording.files, std::vector<std::string>{bridges[2].string()});
  // A start that was tried and failed gives `not_started`, distinct from `refused`, where the
  // launcher is not called at all.
  recording.fails = true;
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[3].string(), recording.launcher()), HandBack::not_started);
  recording.fails = false;

  // Changed after the confirmation: rewritten, or replaced by a copy.
  vq_test::LogCapture logs;
  std::ofstream(bridges[4], std::ios::app) << " rewritten";
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[4].string(), recording.launcher()), HandBack::refused);
  fs::copy_file(bridges[5], dir / "copy.exe");
  fs::rename(dir / "copy.exe", bridges[5]);
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[5].string(), recording.launcher()), HandBack::refused);
  const std::string changed = "WARN import: bridge changed after its confirmation";
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{changed, changed}));
  // Gone, or its directory a link now: refused without the line.
  logs.clear();
  fs::remove(bridges[6]);
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[6].string(), recording.launcher()), HandBack::refused);
  // The confirmed path still leads to the very same file, but through a link, so it no longer is
  // its own canonical form.
  fs::rename(bridges[7].parent_path(), dir / "moved");
  fs::create_directory_symlink(dir / "moved", bridges[7].parent_path());
  EXPECT_EQ(launch_confirmed_bridge(confirming, bridges[7].string(), recording.launcher()), HandBack::refused);
  EXPECT_TRUE(logs.lines().empty());
  // Bridge 2, which started, and bridge 3, whose start failed. The refused ones never reached the
  // launcher.
  EXPECT_EQ(recording.programs.size(), 2u);
  // The hand-back neither adds nor removes entries; a refused confirmation removes the path's.
  EXPECT_EQ(confirming.confirmed_paths(), expected);
  fs::remove(bridges[8].string() + ".version");
  // Bridge 8 was confirmed before; without its version data the new attempt fails, and the earlier
  // confirmation goes with it.
  EXPECT_FALSE(confirming.confirm_bridge(bridges[8], "2.4"));
  expected.erase(std::find(expected.begin(), expected.end(), bridges[8].string()));
  EXPECT_EQ(confirming.confirmed_paths(), expected);
}

TEST(KeptEnvironment, OnlyTheElevenNamesInAnyCase) {
  // Six of the seventeen entries must go: `TEMPORARY` shows that a prefix is not enough, `=C:` and
  // `noequals` have no usable name, and `TEMP\xff` is not `TEMP`. Kept entries retain their order,
  // spelling and value, an empty value included, and `TEMP` and `tmp` are both kept.
  const std::vector<std::string> block = {
      "TEMP=/t",      "tmp=/u",         "Public=/p",      "PATH=/usr/bin", "WINDIR=C:\\Windows",
      "TEMPORARY=/x", "HOME=/h",        "=C:=C:\\",       "noequals",      "SystemRoot=C:\\Windows",
      "APPDATA=",     "LocalAppData=/l", "ProgramData=/d", "SYSTEMDRIVE=C:", "USERPROFILE=/h",
      "ALLUSERSPROFILE=/a", "TEMP\xff=/x",
  };
  EXPECT_EQ(copy_kept_env(block),
            (std::vector<std::string>{"TEMP=/t", "tmp=/u", "Public=/p", "WINDIR=C:\\Windows", "SystemRoot=C:\\Windows",
                                      "APPDATA=", "LocalAppData=/l", "ProgramData=/d", "SYSTEMDRIVE=C:",
                                      "USERPROFILE=/h", "ALLUSERSPROFILE=/a"}));
  EXPECT_FALSE(is_kept_env_name("PATH"));
  EXPECT_TRUE(is_kept_env_name("userprofile"));
}

// WNOWAIT only looks and leaves the child to its real waiter, so polling does not disturb what is
// being tested. A child still running, or ended but not yet collected, makes waitid succeed and
// gives false; ECHILD means that it is no longer ours.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

TEST_F(Bridge, AStartedBridgeHasOnlyTheKeptVariablesItsParentAsDirectoryNullHandlesAndASessionOfItsOwn) {
  fs::create_directories(dir / "temp");
  // TEMP leads into the test's directory, where the record is expected below. PATH and the VQ_
  // name are there to be dropped.
  const vq_test::ScopedEnv env({{"TEMP", (dir / "temp").string()},
                                {"LocalAppData", (dir / "local").string()},
                                {"VQ_NOT_FOR_THE_BRIDGE", "secret"},
                                {"PATH", "/usr/bin:/bin"}},
                               {"TMP"});
  // `copy_file` does not overwrite by default, hence the removal. The version file stays, so the
  // recorder passes as version 2.4.1.
  fs::remove(bridge);
  fs::copy_file(VQ_BRIDGE_RECORDER, bridge);
  auto confirming = confirmations();
  ASSERT_TRUE(confirming.confirm_bridge(bridge, "2.4"));

  EXPECT_EQ(launch_confirmed_bridge(confirming, bridge.string(), launch_detached), HandBack::started);
  const fs::path record = dir / "temp" / "bridge.record";
  ASSERT_TRUE(vq_test::eventually([&] { return fs::exists(record); }));
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(read_text(record));
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first blank only: "fd 0 /dev/null" becomes key "fd" with value "0 /dev/null".
    // Repeated keys collect in the order of their lines.
    const auto blank = line.find(' ');
    seen[line.substr(0, blank)].push_back(line.substr(blank + 1));
  }
  std::vector<std::string> kept;
  for (const std::string& entry : current_env_block()) {
    // The search starts at index 1 so that an entry beginning with "=", such as `=C:=C:\`, keeps a
    // name instead of an empty one.
    std::string name = entry.substr(0, entry.find('=', 1));
    std::transform(name.begin(), name.end(), name.begin(), ::toupper);
    // The names are written out again instead of calling `copy_kept_env`, so that a mistake there
    // cannot hide itself here.
    for (const char* wanted : {"TEMP", "WINDIR", "PUBLIC", "APPDATA", "SYSTEMROOT", "PROGRAMDATA", "SYSTEMDRIVE",
                               "USERPROFILE", "TMP", "LOCALAPPDATA", "ALLUSERSPROFILE"}) {
      if (name == wanted) kept.push_back(entry);
    }
  }
  // Compares order and spelling as well, so any further variable that reached the bridge would
  // fail it.
  EXPECT_EQ(seen["env"], kept);
  EXPECT_NE(std::find(kept.begin(), kept.end(), "LocalAppData=" + (dir / "local").string()), kept.end());
  EXPECT_TRUE(seen["arg"].empty());
  EXPECT_EQ(seen["cwd"], std::vector<std::string>{bridge.parent_path().string()});
  // An assertion that stops the test, because the first pid is used below without another check.
  ASSERT_EQ(seen["pid"].size(), 1u);
  // A process whose session id equals its own pid leads that session.
  EXPECT_EQ(seen["sid"], seen["pid"]);
  // The whole list is compared, so a further descriptor in the record, such as the one held for
  // the start, would fail it.
  EXPECT_EQ(seen["fd"], (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  // Never left a zombie: the detached waiter reaps it.
  const auto pid = static_cast<pid_t>(std::stoi(seen["pid"][0]));
  // Polled, because the waiter collects the child in its own time after the record has appeared.
  EXPECT_TRUE(vq_test::eventually([&] { return reaped(pid); }));
}

}  // namespace
}  // namespace velquarin_desktop_lib::import_env
