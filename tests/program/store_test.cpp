// What the program keeps on disk when the files are damaged or the program is killed: the start goes on, says so,
// and what the user stored survives (restored from its backup where there is one, moved aside where there is not).

#include <sys/stat.h>
#include <time.h>

#include <fstream>
#include <random>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using vq_test::write_file;
using testing::HasSubstr;
using testing::Not;

// A string member of the JSON object in `path`; none when the file does not parse or has no such member.
std::optional<std::string> string_member(const fs::path& path, std::string_view key) {
  const auto value = desktop_core::json::parse(vq_test::read_file(path));
  if (!value) return std::nullopt;
  const auto* member = value->find(key);
  if (member == nullptr || member->if_string() == nullptr) return std::nullopt;
  return *member->if_string();
}

// The user's setting every case stores, and looks for afterwards.
constexpr std::string_view kStored = "\"theme\": \"dark\",";

// A first start on the fresh profile, ended cleanly; then the user's setting in config.json and its backup (the
// program is not running, so what it finds next is what a user's machine would hold). Answers the document.
std::string install_with_a_stored_setting(vq_test::ProgramCase& c) {
  vq_test::ProgramRun& first = c.launch();
  EXPECT_TRUE(first.wait_for(kHello)) << first.err();
  EXPECT_TRUE(ends_cleanly(c, first));
  std::string document = vq_test::read_file(c.config_path());
  EXPECT_EQ(document.rfind("{\n", 0), 0u) << document;
  document.insert(2, "  " + std::string(kStored) + "\n");
  write_file(c.config_path(), document);
  write_file(c.config_path().string() + ".bak", document);
  return document;
}

// The copies of config.json the program moved aside.
std::vector<fs::path> quarantined(const vq_test::ProgramCase& c) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(c.config_path().parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("config.corrupt-")) found.push_back(entry.path());
  }
  return found;
}

struct Damage {
  std::string name;
  std::string (*bytes)(const std::string& document);
  bool backup;

  friend void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }
};

class DamagedConfig : public testing::TestWithParam<Damage> {};

TEST_P(DamagedConfig, TheStartGoesOnAndWhatTheUserStoredSurvives) {
  const Damage& damage = GetParam();
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const std::string document = install_with_a_stored_setting(c);
  ASSERT_FALSE(HasFailure());
  const fs::path config = c.config_path();
  const std::string damaged = damage.bytes(document);
  write_file(config, damaged);
  if (!damage.backup) fs::remove(config.string() + ".bak");

  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  if (damage.backup) {
    EXPECT_THAT(app.err(), HasSubstr("config.json was unusable; restored from the backup copy")) << app.err();
  } else {
    EXPECT_THAT(app.err(), HasSubstr("config.json and its backup were unusable; started with defaults")) << app.err();
  }
  EXPECT_TRUE(ends_cleanly(c, app));

  EXPECT_TRUE(desktop_core::json::parse(vq_test::read_file(config))) << vq_test::read_file(config);
  if (damage.backup) {
    EXPECT_EQ(string_member(config, "theme"), "dark");
  }
  // The damaged file is moved aside, never dropped: it may hold settings newer than the backup.
  const auto aside = quarantined(c);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), damaged.size());
  if (damaged.size() < (1u << 20)) {
    EXPECT_EQ(vq_test::read_file(aside[0]), damaged);
  }
}

std::string truncated(const std::string& document) { return document.substr(0, document.size() / 2); }
std::string empty(const std::string&) { return ""; }
std::string not_json(const std::string&) { return "these are not the settings you stored\n"; }
std::string wrong_types(const std::string&) { return "{\"schemaVersion\": \"one\", \"theme\": 7}\n"; }
std::string hundred_mb(const std::string&) {
  return "{\"theme\": \"dark\", \"pad\": \"" + std::string(100'000'000, 'x') + "\"}\n";
}

INSTANTIATE_TEST_SUITE_P(
    Program, DamagedConfig,
    testing::Values(Damage{"TruncatedWithBackup", truncated, true}, Damage{"TruncatedAlone", truncated, false},
                    Damage{"EmptyWithBackup", empty, true}, Damage{"EmptyAlone", empty, false},
                    Damage{"NotJsonWithBackup", not_json, true}, Damage{"NotJsonAlone", not_json, false},
                    Damage{"WrongTypesWithBackup", wrong_types, true}, Damage{"WrongTypesAlone", wrong_types, false},
                    Damage{"HundredMegabytesWithBackup", hundred_mb, true},
                    Damage{"HundredMegabytesAlone", hundred_mb, false}),
    [](const testing::TestParamInfo<Damage>& info) { return info.param.name; });

// config.json replaced by something that is not a regular file.
struct NotAFile {
  std::string name;
  void (*make)(const fs::path& config, const fs::path& elsewhere);
  bool backup;

  friend void PrintTo(const NotAFile& form, std::ostream* out) { *out << form.name; }
};

class ConfigNotAFile : public testing::TestWithParam<NotAFile> {};

TEST_P(ConfigNotAFile, TheAppComesUpRestoredOrInSafeModeWithItsNotice) {
  const NotAFile& form = GetParam();
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  install_with_a_stored_setting(c);
  ASSERT_FALSE(HasFailure());
  const fs::path config = c.config_path();
  // A file outside the data folder that a link may point at; nothing may write through the link.
  const fs::path elsewhere = c.root() / "elsewhere.json";
  const std::string elsewhere_text = "{\"schemaVersion\": 1, \"theme\": \"light\"}\n";
  write_file(elsewhere, elsewhere_text);
  fs::remove(config);
  form.make(config, elsewhere);
  if (!form.backup) fs::remove(config.string() + ".bak");

  vq_test::ProgramRun& app = c.launch();
  // A later start stays in the tray once the dashboard's intro was shown, so the worker's hello says it is up.
  const auto up = [&] { return app.err().find(kHello) != std::string::npos; };
  const auto safe = [&] {
    const std::string err = app.err();
    return err.find(kSafeMode) != std::string::npos &&
           err.find(notice("desktop.notification.store_damaged")) != std::string::npos;
  };
  EXPECT_TRUE(vq_test::eventually([&] { return up() || safe() || !app.running(); })) << app.err();
  ASSERT_TRUE(app.running()) << "the start ended without a window\n" << app.err();
  if (up()) {
    if (form.backup) {
      EXPECT_EQ(string_member(config, "theme"), "dark") << "not restored from the backup";
    }
  } else {
    EXPECT_TRUE(safe()) << "neither up nor in safe mode\n" << app.err();
  }
  EXPECT_TRUE(ends_cleanly(c, app));
  EXPECT_EQ(vq_test::read_file(elsewhere), elsewhere_text);
}

INSTANTIATE_TEST_SUITE_P(
    Program, ConfigNotAFile,
    testing::Values(
        NotAFile{"LinkWithBackup", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); }, true},
        NotAFile{"LinkAlone", [](const fs::path& p, const fs::path& e) { fs::create_symlink(e, p); }, false},
        NotAFile{"DirectoryWithBackup", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, true},
        NotAFile{"DirectoryAlone", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, false},
        NotAFile{"FifoWithBackup", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }, true},
        NotAFile{"FifoAlone", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }, false}),
    [](const testing::TestParamInfo<NotAFile>& info) { return info.param.name; });

// Kills across the start, from the exec to the worker's hello, two a case in ten cases (twenty moments), each
// followed by a start that must come up with what the user stored.
class KilledDuringTheStart : public testing::TestWithParam<int> {};

TEST_P(KilledDuringTheStart, TheNextStartComesUpWithTheStoredSettings) {
  constexpr int kMoments = 2;
  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("VQ_TEST_SEED")) seed = std::stoull(given);
  seed += static_cast<std::uint64_t>(GetParam());
  RecordProperty("seed", std::to_string(seed));
  std::cout << "seed " << seed << " (VQ_TEST_SEED=" << seed - static_cast<std::uint64_t>(GetParam())
            << " repeats it)\n";

  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  // The first start also says how long a start takes on this machine and build.
  const auto began = std::chrono::steady_clock::now();
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  const auto start_takes =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
  ASSERT_TRUE(ends_cleanly(c, first));
  std::string document = vq_test::read_file(c.config_path());
  document.insert(2, "  " + std::string(kStored) + "\n");
  write_file(c.config_path(), document);
  write_file(c.config_path().string() + ".bak", document);

  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::int64_t> moment(0, start_takes.count());
  for (int i = 0; i < kMoments; ++i) {
    const std::chrono::microseconds at(moment(random));
    SCOPED_TRACE("killed " + std::to_string(at.count()) + " us after the launch");
    vq_test::ProgramRun& killed = c.launch();
    // The moment is the input of the case, not a wait for anything: the kill lands wherever the start is then.
    const timespec pause{static_cast<time_t>(at.count() / 1'000'000), static_cast<long>(at.count() % 1'000'000) * 1000};
    ::nanosleep(&pause, nullptr);
    killed.kill_now();
    ASSERT_TRUE(killed.wait());

    vq_test::ProgramRun& next = c.launch();
    ASSERT_TRUE(next.wait_for(kHello)) << next.err();
    EXPECT_THAT(next.err(), Not(HasSubstr(std::string(kLockHeld))));
    ASSERT_TRUE(ends_cleanly(c, next));
    EXPECT_EQ(string_member(c.config_path(), "theme"), "dark") << vq_test::read_file(c.config_path());
    EXPECT_TRUE(string_member(c.data_dir() / "launch-state.json", "currentCopy"))
        << vq_test::read_file(c.data_dir() / "launch-state.json");
  }
}

INSTANTIATE_TEST_SUITE_P(Program, KilledDuringTheStart, testing::Range(0, 10));

TEST(Store, AnUnusableCurrentPointerIsRewrittenFromItsCopy) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
  const std::string generation = c.current_generation();
  ASSERT_EQ(string_member(c.data_dir() / "launch-state.json", "currentCopy"), generation);
  write_file(c.data_dir() / "current", "\x01garbage, not a generation\n");

  vq_test::ProgramRun& app = c.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_TRUE(ends_cleanly(c, app));
  EXPECT_EQ(vq_test::read_file(c.data_dir() / "current"), generation + "\n");
  // Some line of the program's says so; which module's it is does not matter to an operator.
  const std::regex repair_line("(WARN|INFO) (desktop_core::store|velquarin_desktop_lib)[a-z_:]*: [^\n]*current");
  EXPECT_TRUE(std::regex_search(app.err(), repair_line)) << app.err();
}

}  // namespace
}  // namespace program_suite
