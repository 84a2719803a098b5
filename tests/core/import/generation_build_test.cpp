// The attempt directory of a final import built in the migration's stage directory, and the two questions asked
// of a generation directory: whose it is and whether it is whole.

#include "core/import/generation_writer.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/package/package.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/core/import/package_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace gw = desktop_core::import::generation_writer;
namespace pk = desktop_core::import::package;
namespace jr = desktop_core::import::journal;
namespace os_vault = desktop_core::store::os_vault;
namespace cred = desktop_core::store::credential_store;
namespace af = desktop_core::store::atomic_file;
using desktop_core::import::txn::TxnError;
using desktop_core::util::io::ErrorKind;
using import_test::generation;
using import_test::generation_text;
using import_test::migration;
using import_test::migration_text;
using import_test::read_file;
using import_test::write_file;

// EXPECT is used because a function that returns a value cannot use ASSERT. The error's path is
// only evaluated when the check fails, as gtest builds the message then.
pk::ImportPackage package_of(std::string_view text) {
  auto read = pk::parse_package(text);
  EXPECT_TRUE(read) << read.error().path;
  return std::move(*read);
}

// Changes are made in the JSON tree, by dotted member name and with the new value as JSON text, so
// a string needs its own quotes while null is written bare. The result goes through the parser
// again, so a test never works with a package that could not have been read.
pk::ImportPackage package_with(std::initializer_list<std::pair<std::string_view, std::string_view>> changes,
                               std::string_view migration_id = migration_text(1)) {
  auto tree = import_test::package_tree(migration_id);
  for (const auto& [member, value] : changes) import_test::set_member(tree, member, value);
  return package_of(import_test::text_of(tree));
}

// A directory iterator promises no order, so the names are sorted to make them comparable with a
// fixed list. Only direct entries are listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The imported generation's config.json, as config.json's encoding writes it.
constexpr std::string_view kImportedConfig = R"({
  "schemaVersion": 1,
  "autoStart": false,
  "startServerOnLaunch": true,
  "settingsMigratedV1": true,
  "dashboardIntroShownV1": true,
  "uiLang": "de",
  "theme": "dark",
  "deviceId": "device-1",
  "setupProgress": {
    "extensionConnected": true,
    "firstSubtitle": false,
    "meetJoined": true,
    "sttConfigured": false
  },
  "setupProgressSttReadinessV2": false,
  "migratedFrom": {
    "at": 1700000000123,
    "migrationId": "5b0c1d2e-3f40-4a51-8b62-738490000001",
    "shell": "electron",
    "version": "2.14.3"
  },
  "fingerprintV1": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
}
)";

// Builds attempts for migration 1 in a temporary data root, with generation 7 unless a test says
// otherwise. The vault is the real wrapper over a fake store, so tests can make the store fail and
// can read its calls and records.
class BuildInStage : public testing::Test {
 protected:
  BuildInStage() {
    // The lambda keeps a copy of the shared pointer and hands out the same fake for each request.
    // What the vault writes is therefore visible through the fixture's store member.
    const auto factory = os_vault::store_factory([store = store](const cred::Modifiers&) {
      return std::expected<std::shared_ptr<cred::CredentialStore>, cred::StoreError>(store);
    });
    // The vault is optional so that it can be opened here, once the factory exists. Opening it
    // already makes probe reads on the store, which is why later tests allow "get" calls on the
    // probe's target instead of expecting no calls.
    vault.emplace(*os_vault::OsVault::open("app.velquarin.desktop", "probe-1", factory));
  }

  // The record is filed under the generation's id and not the migration's, so each attempt has a
  // token record of its own that can be removed without touching another's.
  std::string record_target(unsigned n = 7) const { return "app.velquarin.desktop.ws-token/" + generation_text(n); }
  fs::path stage() const { return root / "migration" / migration_text(1) / "stage"; }
  auto build(const pk::ImportPackage& package, unsigned n = 7) {
    return gw::build_in_stage(root.path(), generation(n), migration(1), package, *vault);
  }

  // Declared first, so it captures from before the vault is opened until all other members are
  // gone.
  vq_test::LogCapture logs;
  vq_test::TempDir root;
  std::shared_ptr<vq_test::FakeCredentialStore> store = std::make_shared<vq_test::FakeCredentialStore>();
  std::optional<os_vault::OsVault> vault;
};

// Compares the complete directory listing and not just the expected files, so a temporary file
// left behind by a write would fail the test.
TEST_F(BuildInStage, BuildsTheAttemptDirectoryFromThePackage) {
  const auto built = build(package_of(import_test::package_text()));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(*built, stage() / generation_text(7));
  EXPECT_EQ(names_in(stage()), std::vector<std::string>{generation_text(7)});
  EXPECT_EQ(names_in(*built), (std::vector<std::string>{"analytics-buffer.json", "analytics-buffer.json.health.meta",
                                                        "analytics-buffer.json.lease", "analytics-outbox.json",
                                                        "config.json", "config.json.bak"}));
  EXPECT_EQ(read_file(*built / "analytics-outbox.json"), "outbox");
  EXPECT_EQ(read_file(*built / "analytics-buffer.json"), "");
  EXPECT_EQ(read_file(*built / "analytics-buffer.json.lease"), "lease");
  EXPECT_EQ(read_file(*built / "analytics-buffer.json.health.meta"), "health");
  // The package's dashboardIntroShown under config.json's name, and no token in the file.
  EXPECT_EQ(read_file(*built / "config.json"), kImportedConfig);
  // The backup must be byte for byte the same as the config. If the config is damaged later, the
  // backup is what still tells which migration the directory belongs to.
  EXPECT_EQ(read_file(*built / "config.json.bak"), kImportedConfig);
  // The token's only home is the vault. The config compared above has no member for it, and the
  // loop at the end checks that no log line shows its beginning.
  EXPECT_EQ(store->value_of(record_target()), std::string(import_test::kToken));
  EXPECT_TRUE(gw::config_names_migration(*built / "config.json", migration(1)));
  EXPECT_FALSE(gw::config_names_migration(*built / "config.json", migration(2)));
  for (const auto& line : logs.lines()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("tok-")));
}

TEST_F(BuildInStage, AnEarlierAttemptsLeftoversAreRemovedAndNullMembersWriteNothing) {
  // Three kinds of leftovers are planted: another attempt's directory, a plain file and a link.
  // The stage belongs to one attempt at a time, so the build clears all of it first.
  write_file(stage() / generation_text(8) / "config.json", "{}");
  write_file(stage() / "stray", "x");
  // The link points back at the data root. A cleanup that followed it would delete the root's own
  // contents, so only the link itself may be removed.
  fs::create_directory_symlink(root.path(), stage() / "link");
  const auto built = build(package_with({{"analytics.outboxFile", "null"},
                                         {"analytics.serverBuffer.pending", "null"},
                                         {"analytics.serverBuffer.lease", "null"},
                                         {"analytics.serverBuffer.healthMeta", "null"},
                                         {"settings.uiLang", "null"}}));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(names_in(stage()), std::vector<std::string>{generation_text(7)});
  EXPECT_EQ(names_in(*built), (std::vector<std::string>{"config.json", "config.json.bak"}));
  // A null setting is left out of the config altogether and not written as a null member.
  // Analytics members set to null likewise produce no file, not an empty one.
  EXPECT_THAT(read_file(*built / "config.json"), testing::Not(testing::HasSubstr("uiLang")));
  EXPECT_TRUE(fs::exists(root / "migration"));  // the link's target, the data root, is untouched
}

// The build is always called for migration 1, so the second package fails by naming migration 2.
// Both refusals must come before the stage is created, as the absent migration directory shows.
TEST_F(BuildInStage, AnotherStagesOrAnotherMigrationsPackageIsRefusedBeforeAnythingIsTouched) {
  const std::pair<const char*, pk::ImportPackage> refused[] = {
      {"preflight", package_with({{"stage", R"("preflight")"}})},
      {"another migration", package_with({}, migration_text(2))},
  };
  for (const auto& [what, package] : refused) {
    const auto built = build(package);
    ASSERT_FALSE(built) << what;
    EXPECT_EQ(built.error(), TxnError::of(TxnError::Kind::unsupported)) << what;
    EXPECT_FALSE(fs::exists(root / "migration")) << what;
    // The only calls allowed are the probe reads made when the fixture opened the vault. Any
    // access to the generation's own record would fail here.
    EXPECT_THAT(store->calls(), testing::Each(testing::StartsWith("get app.velquarin.desktop.probe/"))) << what;
  }
}

TEST_F(BuildInStage, AGenerationDirectoryInPlaceOfAnyKindStopsTheBuild) {
  const auto package = package_of(import_test::package_text());
  const fs::path target = root / "gen" / generation_text(7);
  fs::create_directories(root / "gen");
  // A file, an empty directory and a link to nowhere all count as taken. The link is the hard one:
  // a check that follows links would report that nothing exists there.
  const std::function<void()> plant[] = {
      [&] { write_file(target, "x"); },
      [&] { fs::create_directory(target); },
      [&] { fs::create_symlink(root / "nowhere", target); },
  };
  for (const auto& make : plant) {
    make();
    const auto built = build(package);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), TxnError::file(ErrorKind::AlreadyExists));
    EXPECT_FALSE(fs::exists(root / "migration"));
    // Removes the planted entry itself, for the link too, so that the next kind can be put under
    // the same name.
    fs::remove(target);
  }
}

// Tries a link at each of two levels above the stage, first the migration directory and then this
// migration's own. Accepting either would place the attempt outside the data root, and the other
// directory is checked to be still empty at the end.
TEST_F(BuildInStage, ALinkOnTheWayToTheStageIsNotReal) {
  const auto package = package_of(import_test::package_text());
  vq_test::TempDir outside;
  fs::create_directory_symlink(outside.path(), root / "migration");
  EXPECT_EQ(build(package).error(), TxnError::of(TxnError::Kind::chain_not_real));
  fs::remove(root / "migration");
  fs::create_directory(root / "migration");
  fs::create_directory_symlink(outside.path(), root / "migration" / migration_text(1));
  EXPECT_EQ(build(package).error(), TxnError::of(TxnError::Kind::chain_not_real));
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_THAT(store->calls(), testing::Each(testing::StartsWith("get app.velquarin.desktop.probe/")));
}

TEST_F(BuildInStage, AFailedAnalyticsWriteStopsBeforeTheVaultAndAFailedSyncOnlyWarns) {
  const auto package = package_of(import_test::package_text());
  int writes = 0;
  const af::StepHook second_fails = [&](af::Step step, bool) -> std::optional<desktop_core::util::io::IoError> {
    // Begin comes once per file, so the counter picks out the second analytics file. The outbox is
    // already written by then, and it is the only entry the failed build leaves.
    if (step == af::Step::Begin && ++writes == 2) return desktop_core::util::io::IoError(ErrorKind::StorageFull);
    return std::nullopt;
  };
  auto built = gw::build_in_stage(root.path(), generation(7), migration(1), package, *vault, second_fails);
  EXPECT_EQ(built.error(), TxnError::file(ErrorKind::StorageFull));
  EXPECT_EQ(names_in(stage() / generation_text(7)), std::vector<std::string>{"analytics-outbox.json"});
  EXPECT_THAT(store->calls(), testing::Each(testing::StartsWith("get app.velquarin.desktop.probe/")));

  const af::StepHook sync_fails = [](af::Step step, bool) -> std::optional<desktop_core::util::io::IoError> {
    // At this step the file already has its final name. An error here concerns only the sync of
    // the directory, so the build goes on and logs a warning.
    if (step == af::Step::Renamed) return desktop_core::util::io::IoError(ErrorKind::PermissionDenied);
    return std::nullopt;
  };
  // Runs in the same stage, where the failed attempt's outbox still lies. That it succeeds shows a
  // build does not need its predecessor to have cleaned up.
  built = gw::build_in_stage(root.path(), generation(7), migration(1), package, *vault, sync_fails);
  ASSERT_TRUE(built);
  // One warning is expected for each of the package's four analytics files, so a failed sync does
  // not end the loop over them.
  EXPECT_EQ(logs.count("WARN build_in_stage: import: staged analytics file written, directory sync failed "
                       "error=permission denied"),
            4u);
}

// The token is stored and read back before the config is written. A failure at the vault therefore
// leaves a directory without a config, which cannot be mistaken for a finished generation.
TEST_F(BuildInStage, AVaultFailureLeavesNoRecordAndNoConfig) {
  const auto package = package_of(import_test::package_text());
  store->fail_next_set(cred::StoreErrorCase::NoStorageAccess, "Windows error code 5");
  auto built = build(package);
  EXPECT_EQ(built.error(), TxnError::vault(os_vault::VaultErrorKind::NoStorageAccess));
  EXPECT_FALSE(store->value_of(record_target()));
  EXPECT_FALSE(fs::exists(stage() / generation_text(7) / "config.json"));
  EXPECT_FALSE(fs::exists(stage() / generation_text(7) / "config.json.bak"));
  // The removal is attempted even though the store reported the write as failed, so the cleanup
  // does not depend on that report being right.
  EXPECT_THAT(store->calls(), testing::Contains("remove " + record_target()));

  // A record that reads back other bytes: records; and when the compensation's removal fails too, its WARN.
  store->corrupt_writes("other bytes of the same length!");
  store->fail_next_remove(cred::StoreErrorCase::PlatformFailure);
  store->fail_next_remove(cred::StoreErrorCase::PlatformFailure);
  built = build(package);
  EXPECT_EQ(built.error(), TxnError::of(TxnError::Kind::records));
  EXPECT_FALSE(fs::exists(stage() / generation_text(7) / "config.json"));
  // The failed removal is only logged. The answer remains the first error, records, so the caller
  // learns why the build failed and not what went wrong while tidying up.
  EXPECT_TRUE(logs.contains("WARN build_in_stage: import: records of a failed import build could not be removed; the "
                            "compensation removes them kind=PlatformFailure"));
}

TEST(SeedGenerationConfig, TheStoresRefusalsMapToTransactionErrors) {
  vq_test::TempDir dir;
  const auto package = package_of(import_test::package_text());
  ASSERT_TRUE(gw::seed_generation_config(dir.path(), package));
  // Seeding does not overwrite. The second call finds the config of the first and is refused, so a
  // directory that already has a config keeps it.
  EXPECT_EQ(gw::seed_generation_config(dir.path(), package).error(), TxnError::file(ErrorKind::AlreadyExists));
  // A config that is the package's alone: schema version as asked, no token.
  const auto document = gw::config_from_package(package, 7);
  EXPECT_EQ(document.schema_version, 7u);
  EXPECT_FALSE(document.plaintext.ws_auth_token);
  EXPECT_TRUE(document.other.empty());
}

// Lays out a finished generation and then damages one thing at a time. Two questions are asked of
// it: classify_generation_dir says whose directory it is, generation_intact whether config and
// recorded files are as they were left.
class GenerationChecks : public testing::Test {
 protected:
  // gen/<7> of migration 1 with two analytics files, as a committed import leaves it.
  GenerationChecks() {
    const auto package = package_of(import_test::package_text());
    fs::create_directories(dir());
    // The directory has to exist first. Using the real seeding gives the directory a config and a
    // backup that both name migration 1, which the ownership tests depend on.
    EXPECT_TRUE(gw::seed_generation_config(dir(), package));
    write_file(dir() / "analytics-outbox.json", "outbox");
    write_file(dir() / "analytics-buffer.json", "");
  }
  fs::path dir() const { return root / "gen" / generation_text(7); }
  bool intact(std::vector<jr::FileRecord> files) const {
    return gw::generation_intact(root.path(), generation(7), files, migration(1));
  }
  gw::GenerationOwner owner(unsigned m = 1) const {
    return gw::classify_generation_dir(root.path(), generation(7), migration(m));
  }

  vq_test::TempDir root;
  // The sizes match what the constructor wrote: six bytes for "outbox" and none for the buffer.
  // Only kind and size are recorded.
  const std::vector<jr::FileRecord> files = {{pk::AnalyticsFileKind::outbox, 6}, {pk::AnalyticsFileKind::buffer, 0}};
};

TEST_F(GenerationChecks, OwnAndIntactOnlyAsTheMigrationLeftIt) {
  EXPECT_EQ(owner(), gw::GenerationOwner::own);
  EXPECT_EQ(owner(2), gw::GenerationOwner::foreign);
  EXPECT_TRUE(intact(files));
  // With no recorded files only the directory and its config are left to judge, and files that are
  // present but not listed do no harm.
  EXPECT_TRUE(intact({}));
  EXPECT_FALSE(gw::generation_intact(root.path(), generation(7), files, migration(2)));

  // One byte longer than recorded, a missing file, a directory in a file's place.
  write_file(dir() / "analytics-outbox.json", "outbox!");
  // "outbox!" has seven bytes and the record says six, so the size alone gives the change away.
  EXPECT_FALSE(intact(files));
  write_file(dir() / "analytics-outbox.json", "outbox");
  // The recorded size is 0 on purpose: an absent file must not pass as an empty one, and neither
  // may the directory created next under the same name.
  EXPECT_FALSE(intact({{pk::AnalyticsFileKind::buffer_lease, 0}}));
  fs::create_directory(dir() / "analytics-buffer.json.lease");
  EXPECT_FALSE(intact({{pk::AnalyticsFileKind::buffer_lease, 0}}));
  // Ownership depends on the config and not on the analytics files, so a generation with damaged
  // files still belongs to its migration and can be handled as such.
  EXPECT_EQ(owner(), gw::GenerationOwner::own);
}

// The two questions use the backup differently. It is enough to identify the owner, but a
// generation whose config cannot be read is not whole, whatever the backup says.
TEST_F(GenerationChecks, ADamagedConfigLeavesTheBackupToTellTheOwnerButTheGenerationIsNotIntact) {
  write_file(dir() / "config.json", "{ damaged");
  EXPECT_EQ(owner(), gw::GenerationOwner::own);
  EXPECT_FALSE(intact(files));
  fs::remove(dir() / "config.json.bak");
  // With neither file readable the directory exists but nothing ties it to the migration. It then
  // counts as foreign, so it is not treated as the migration's own.
  EXPECT_EQ(owner(), gw::GenerationOwner::foreign);
}

TEST_F(GenerationChecks, WhatIsNotARealDirectoryIsForeignAndWhatIsNotThereAbsent) {
  // Here gen exists without the asked directory, and in the next check gen itself is not there.
  // Both are absent, which is a different answer from foreign.
  EXPECT_EQ(gw::classify_generation_dir(root.path(), generation(9), migration(1)), gw::GenerationOwner::absent);
  vq_test::TempDir other;
  EXPECT_EQ(gw::classify_generation_dir(other.path(), generation(7), migration(1)), gw::GenerationOwner::absent);

  // A link in place of the directory, or of its config.json.
  fs::rename(dir(), root / "moved");
  fs::create_directory_symlink(root / "moved", dir());
  // The link leads to a directory with a perfectly good config, yet the answer is foreign. Going
  // by the config alone would accept contents that live somewhere else.
  EXPECT_EQ(owner(), gw::GenerationOwner::foreign);
  EXPECT_FALSE(intact(files));
  fs::remove(dir());
  fs::rename(root / "moved", dir());
  fs::rename(dir() / "config.json", dir() / "real.json");
  fs::create_symlink(dir() / "real.json", dir() / "config.json");
  // The same holds one level down: the link's target has the right bytes, but a config reached
  // through a link is not accepted, and the generation no longer counts as intact.
  EXPECT_FALSE(gw::config_names_migration(dir() / "config.json", migration(1)));
  EXPECT_FALSE(intact(files));

  // gen itself a file.
  write_file(other / "gen", "x");
  // Something does occupy the place of gen here, so absent would be wrong: a caller could take it
  // to mean that the name is free.
  EXPECT_EQ(gw::classify_generation_dir(other.path(), generation(7), migration(1)), gw::GenerationOwner::foreign);
}

}  // namespace
