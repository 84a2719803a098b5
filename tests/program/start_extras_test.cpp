// What a start does beyond the core: a fallback seed left in the generation is applied once (or refused, changing
// nothing), what the desktop libraries log reaches the daily log, and a start sent to safe mode by its unstable
// launches keeps its tray and ends well.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using vq_test::write_file;
namespace json = desktop_core::json;
using testing::HasSubstr;
using testing::Not;

// A first start on the fresh profile, ended cleanly, so that the generation exists.
void install(vq_test::ProgramCase& c) {
  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  ASSERT_TRUE(ends_cleanly(c, first));
}

fs::path seed_path(const vq_test::ProgramCase& c) {
  return c.config_path().parent_path() / "electron-fallback-seed.json";
}

TEST(FallbackSeed, ASeedLeftInTheGenerationIsAppliedOnce) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  install(c);
  write_file(seed_path(c), R"({"electronFallback":{"seededAt":1700000000000},"schemaVersion":1,"theme":"dark"})");

  vq_test::ProgramRun& seeded = c.launch();
  ASSERT_TRUE(seeded.wait_for(kHello)) << seeded.err();
  EXPECT_THAT(seeded.err(), HasSubstr("INFO velquarin_desktop_lib::startup: the fallback seed was applied\n"));
  EXPECT_FALSE(fs::exists(seed_path(c)));
  EXPECT_THAT(vq_test::read_file(c.config_path()), HasSubstr("\"theme\": \"dark\""));
  ASSERT_TRUE(ends_cleanly(c, seeded));

  vq_test::ProgramRun& later = c.launch();
  ASSERT_TRUE(later.wait_for(kHello)) << later.err();
  EXPECT_THAT(later.err(), Not(HasSubstr("fallback seed")));
  EXPECT_TRUE(ends_cleanly(c, later));
}

// A broken seed sends this start to safe mode once: it is set aside with its bytes kept, and the next start is a
// normal one.
TEST(FallbackSeed, ABrokenSeedIsRefusedSetAsideAndTheNextStartIsNormal) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  install(c);
  const std::string config = vq_test::read_file(c.config_path());
  constexpr std::string_view kBroken = R"({"schemaVersion":1,"theme":)";
  write_file(seed_path(c), kBroken);

  vq_test::ProgramRun& refused = c.launch();
  ASSERT_TRUE(refused.wait_for(kSafeMode)) << refused.err();
  EXPECT_THAT(refused.err(), HasSubstr("WARN velquarin_desktop_lib::startup: the fallback seed could not be applied; "
                                       "safe mode error=the fallback seed file is not a marked config"));
  EXPECT_THAT(refused.err(), HasSubstr("WARN apply_fallback_seed_file: import: the fallback seed file was refused and "
                                       "set aside; the next start goes on without it "
                                       "name=electron-fallback-seed.refused-"));
  EXPECT_EQ(vq_test::read_file(c.config_path()), config);
  EXPECT_FALSE(fs::exists(seed_path(c)));
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(seed_path(c).parent_path())) {
    if (e.path().filename().string().starts_with("electron-fallback-seed.refused-")) aside.push_back(e.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(vq_test::read_file(aside.front()), kBroken);
  // The seed comes before the launch record: this start is never recorded, so it leaves no mark.
  EXPECT_TRUE(ends_cleanly(c, refused, SIGTERM, vq_test::kProgramEventBound, Mark::if_recorded));

  vq_test::ProgramRun& next = c.launch();
  ASSERT_TRUE(next.wait_for(kHello)) << next.err();
  EXPECT_THAT(next.err(), Not(HasSubstr(std::string(kSafeMode))));
  EXPECT_THAT(next.err(), Not(HasSubstr("fallback seed")));
  EXPECT_TRUE(ends_cleanly(c, next));
}

// The older build's profile lies beside this program's data directory, in the same data root: its settings reach
// the first generation through the seed, once; its secret never does.
TEST(FallbackSeed, TheOlderBuildsSettingsReachTheFirstStartOnce) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  const fs::path older = c.data_dir().parent_path() / "Velquarin";
  fs::create_directories(older);
  write_file(older / "config.json", R"({"theme":"dark","wsAuthToken":"old-build-token-0123456789"})");

  vq_test::ProgramRun& first = c.launch();
  ASSERT_TRUE(first.wait_for(kHello)) << first.err();
  EXPECT_THAT(first.err(), HasSubstr("INFO velquarin_desktop_lib::startup: the fallback seed was applied\n"));
  const std::string config = vq_test::read_file(c.config_path());
  EXPECT_THAT(config, HasSubstr("\"theme\": \"dark\""));
  EXPECT_THAT(config, Not(HasSubstr("old-build-token")));
  EXPECT_THAT(first.err(), Not(HasSubstr("old-build-token")));
  EXPECT_FALSE(fs::exists(seed_path(c)));
  EXPECT_TRUE(fs::exists(c.config_path().parent_path() / "electron-fallback-origin.json"));
  ASSERT_TRUE(ends_cleanly(c, first));

  // A later change of the older profile is not carried over again.
  write_file(older / "config.json", R"({"theme":"light"})");
  vq_test::ProgramRun& later = c.launch();
  ASSERT_TRUE(later.wait_for(kHello)) << later.err();
  EXPECT_THAT(later.err(), Not(HasSubstr("fallback seed")));
  EXPECT_THAT(vq_test::read_file(c.config_path()), HasSubstr("\"theme\": \"dark\""));
  EXPECT_TRUE(ends_cleanly(c, later));
}

TEST(LibraryLog, WhatGLibAndGtkLogIsInTheDailyLog) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  // Two records the desktop libraries write by themselves here: GIO warns of a VFS module that is not there, GTK
  // tells of a module it could not load.
  vq_test::LaunchOptions options;
  options.env = {{"GIO_USE_VFS", "vq-no-such-vfs"}, {"GTK_MODULES", "vq-no-such-module"}};
  vq_test::ProgramRun& run = c.launch(options);
  const std::string warning = "  WARN GLib-GIO: Can't find module 'vq-no-such-vfs' specified in GIO_USE_VFS\n";
  const std::string message = "  INFO Gtk: Failed to load module \"vq-no-such-module\"\n";
  ASSERT_TRUE(run.wait_for(kHello)) << run.err();
  ASSERT_TRUE(ends_cleanly(c, run));
  const std::string daily = c.daily_logs();
  EXPECT_THAT(daily, HasSubstr(warning));
  EXPECT_THAT(daily, HasSubstr(message));
}

TEST(SafeMode, ACounterStartKeepsItsTrayAndEndsWell) {
  vq_test::ProgramCase c;
  ASSERT_EQ(c.setup_error(), "");
  install(c);
  mark_two_unstable_launches(c);

  vq_test::ProgramRun& safe = c.launch();
  ASSERT_TRUE(safe.wait_for(kSafeMode)) << safe.err();
  EXPECT_THAT(safe.err(), HasSubstr("reason=previous-unstable streak=3 safe_mode=true"));
  // The tray's verdict comes about 3 s after safe mode began: a tray that came up gives none.
  EXPECT_FALSE(safe.wait_for("the safe-mode tray could not be created", std::chrono::seconds(5))) << safe.err();
  EXPECT_TRUE(safe.running());
  EXPECT_THAT(safe.err(), Not(HasSubstr(std::string(kHello))));
  EXPECT_THAT(safe.err(), Not(HasSubstr("the safe start could not be recorded")));
  EXPECT_TRUE(ends_cleanly(c, safe));
  // Without an analytics client the root writer records the safe start, once, for a later normal start.
  const std::string root = vq_test::read_file(c.data_dir() / "launch-analytics.json");
  std::size_t starts = 0;
  for (std::size_t at = root.find(R"("type":"app_start")"); at != std::string::npos;
       at = root.find(R"("type":"app_start")", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u) << root;
  EXPECT_THAT(root, HasSubstr(R"("mode":"safe","reason":"counter","streak":3)"));
}

}  // namespace
}  // namespace program_suite
