// The fallback seed applied over a generation's config.json: once, never over defaults or a config in use, never
// through a seed file that is not a marked, regular file of settings; and a leftover seed after an application is
// only removed.

#include "core/import/generation_writer.hpp"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/in_the_way.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gw = desktop_core::import::generation_writer;
using testing::HasSubstr;

// Lines of the seed's span.
const std::string kInfo = "INFO apply_fallback_seed_file: import: ";
const std::string kWarn = "WARN apply_fallback_seed_file: import: ";

constexpr std::string_view kFresh = "{\n  \"schemaVersion\": 1\n}\n";
constexpr std::string_view kSeed = R"({"electronFallback":{"seededAt":1700000000000},"schemaVersion":1,"theme":"dark"})";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// One byte over the read cap of a state file.
const std::string kTooLarge(1'048'577, ' ');

class SeedApplication : public testing::Test {
 protected:
  SeedApplication() { write_file(dir / "config.json", kFresh); }
  fs::path seed() const { return dir / std::string(gw::kSeedFile); }
  auto apply() { return gw::apply_fallback_seed_file(dir.path(), clock); }

  vq_test::LogCapture logs;
  vq_test::TempDir dir;
  vq_test::FixedWallClock clock{1'700'000'000'000};
};

TEST_F(SeedApplication, WithoutASeedNothingChanges) {
  EXPECT_EQ(apply(), gw::SeedApplication::none);
  EXPECT_EQ(read_file(dir / "config.json"), kFresh);
}

TEST_F(SeedApplication, IsAppliedOnceAndALeftoverSeedIsOnlyRemoved) {
  write_file(seed(), kSeed);
  EXPECT_EQ(apply(), gw::SeedApplication::applied);
  EXPECT_TRUE(logs.contains(kInfo + "fallback seed applied"));
  EXPECT_FALSE(fs::exists(seed()));
  const std::string config = read_file(dir / "config.json");
  EXPECT_THAT(config, HasSubstr("\"theme\": \"dark\""));
  EXPECT_THAT(config, HasSubstr("\"electronFallback\""));
  EXPECT_EQ(read_file(dir / "config.json.bak"), config);

  // The user changes a setting; a seed file left behind (its removal failed) must not undo it.
  const std::string changed = std::string(config).replace(config.find("\"dark\""), 6, "\"light\"");
  write_file(dir / "config.json", changed);
  write_file(seed(), kSeed);
  EXPECT_EQ(apply(), gw::SeedApplication::applied_before);
  EXPECT_FALSE(fs::exists(seed()));
  EXPECT_EQ(read_file(dir / "config.json"), changed);

  fs::create_directory(seed());
  EXPECT_EQ(apply(), gw::SeedApplication::applied_before);
  EXPECT_TRUE(fs::is_directory(seed()));
  EXPECT_TRUE(logs.contains(kWarn + "the fallback seed path is not a regular file; the seed was applied before, "
                                    "it is left"));
}

// A seed that can never be used is refused and changes nothing; it is set aside under a name that says so, its
// bytes kept, so that the next start does not meet it again.
struct UnusableSeed {
  const char* name;
  std::string_view text;
  gw::SeedApplyError error;
};

class UnusableSeeds : public SeedApplication, public testing::WithParamInterface<UnusableSeed> {};

TEST_P(UnusableSeeds, AreRefusedAndSetAside) {
  write_file(seed(), GetParam().text);
  EXPECT_EQ(apply(), std::unexpected(GetParam().error));
  EXPECT_EQ(read_file(dir / "config.json"), kFresh);
  EXPECT_FALSE(fs::exists(seed()));
  const fs::path aside = dir / "electron-fallback-seed.refused-1700000000000.json";
  EXPECT_EQ(read_file(aside), GetParam().text);
  EXPECT_TRUE(logs.contains(kWarn + "the fallback seed file was refused and set aside; the next start goes on "
                                    "without it name=electron-fallback-seed.refused-1700000000000.json"));
  // The next start finds no seed; a second refused seed in the same millisecond takes the next free name.
  EXPECT_EQ(apply(), gw::SeedApplication::none);
  write_file(seed(), GetParam().text);
  EXPECT_EQ(apply(), std::unexpected(GetParam().error));
  EXPECT_EQ(read_file(dir / "electron-fallback-seed.refused-1700000000000-1.json"), GetParam().text);
  EXPECT_EQ(read_file(aside), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, UnusableSeeds,
    testing::Values(UnusableSeed{"not_json", "{\"theme\":", gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"unmarked", R"({"schemaVersion":1,"theme":"dark"})", gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"fingerprint",
                                 R"({"electronFallback":{},"fingerprintV1":"f","schemaVersion":1})",
                                 gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"unknown_member", R"({"electronFallback":{},"other":1,"schemaVersion":1})",
                                 gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"secret", R"({"electronFallback":{},"schemaVersion":1,"wsAuthToken":"x"})",
                                 gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"migrated_from", R"({"electronFallback":{},"migratedFrom":{},"schemaVersion":1})",
                                 gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"schema_version_2", R"({"electronFallback":{},"schemaVersion":2,"theme":"dark"})",
                                 gw::SeedApplyError::seed_not_marked},
                    UnusableSeed{"too_large", std::string_view(kTooLarge), gw::SeedApplyError::seed_unreadable}),
    [](const auto& info) { return std::string(info.param.name); });

// What stands at the seed path is moved aside as it is: a link stays a link, its target untouched.
TEST_F(SeedApplication, ASeedPathThatIsNotARegularFileIsRefusedAndSetAside) {
  for (const auto kind : vq_test::InTheWay::kAll) {
    vq_test::TempDir outside;
    vq_test::InTheWay planted(kind, seed(), outside / "target");
    const fs::path aside = dir / "electron-fallback-seed.refused-1700000000000.json";
    EXPECT_EQ(apply(), std::unexpected(gw::SeedApplyError::seed_not_regular_file)) << planted.name();
    EXPECT_FALSE(fs::exists(fs::symlink_status(seed()))) << planted.name();
    fs::rename(aside, seed());
    EXPECT_TRUE(planted.untouched()) << planted.name();
    EXPECT_EQ(read_file(dir / "config.json"), kFresh);
    fs::remove(seed());
  }
}

TEST_F(SeedApplication, IsNeverAppliedOverDefaultsOrAConfigInUse) {
  write_file(seed(), kSeed);
  fs::remove(dir / "config.json");
  EXPECT_EQ(apply(), std::unexpected(gw::SeedApplyError::config_lost));
  EXPECT_TRUE(logs.contains(kWarn + "generation config missing; the fallback seed is not applied over defaults"));

  write_file(dir / "config.json", "{ not json");
  EXPECT_EQ(apply(), std::unexpected(gw::SeedApplyError::config_lost));
  EXPECT_TRUE(logs.contains(kWarn +
                            "generation config lost; the fallback seed is not applied over defaults quarantined=true"));

  const std::string in_use = "{\n  \"fingerprintV1\": \"abc\",\n  \"schemaVersion\": 1\n}\n";
  write_file(dir / "config.json", in_use);
  EXPECT_EQ(apply(), std::unexpected(gw::SeedApplyError::config_in_use));
  EXPECT_EQ(read_file(dir / "config.json"), in_use);
  EXPECT_TRUE(fs::exists(seed()));
}

}  // namespace
