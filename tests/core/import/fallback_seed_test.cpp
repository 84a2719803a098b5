// The older build's profile read for the fallback seed on real directories through a fake directory port, and
// the two files a first generation made beside it keeps: the origin and the seed.

#include "core/import/fallback.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/generation_writer.hpp"
#include "core/store/generation.hpp"
#include "tests/core/import/journal_fixtures.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fakes.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fb = desktop_core::import::fallback;
namespace gw = desktop_core::import::generation_writer;
namespace dp = desktop_core::import::dir_port;
namespace af = desktop_core::store::atomic_file;
using desktop_core::util::UniqueFd;
using desktop_core::util::io::ErrorKind;
using desktop_core::util::io::IoError;
using import_test::read_file;
using import_test::write_file;

// Spreads the inode over the first eight bytes, lowest byte first, and leaves any further bytes
// zero: 0x0102 gives id[0] = 0x02 and id[1] = 0x01. Listing entries and open descriptors both go
// through here, so their ids can be compared.
dp::FileId id_of(std::uint64_t inode) {
  dp::FileId id{};
  for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return id;
}

// Folds ASCII letters alone, whatever the locale; bytes of other characters are compared as they
// are.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool same_folded(std::string_view a, std::string_view b) {
  // The size check must come first, since this form of std::equal takes no end for b and would
  // read past a shorter one.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// The port over this machine's calls, as the shell's is, with a hook that runs after each listing (to change the
// profile between the steps of a read) and a failure to inject into the listing.
class FakeDirPort final : public dp::DirPort {
 public:
  std::expected<UniqueFd, IoError> open(const fs::path& dir) const override {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing, and a plain file opens too.
    // Telling them from a directory is left to identity(), which answers InvalidInput for both.
    UniqueFd fd(::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(IoError::last_os_error());
    return fd;
  }
  std::expected<dp::DirIdentity, IoError> identity(int dir) const override {
    struct stat st{};
    if (::fstat(dir, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError(ErrorKind::InvalidInput, "not a directory"));
    return dp::DirIdentity{st.st_dev, id_of(st.st_ino)};
  }
  std::expected<std::optional<dp::FoundEntry>, IoError> find(int dir, std::string_view name) const override {
    if (find_fails) return std::unexpected(IoError(ErrorKind::PermissionDenied));
    // An O_PATH descriptor cannot be listed, so "." is opened again relative to it. That reaches
    // the same directory even if its path has meanwhile been given to another one.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
    if (stream == nullptr) return std::unexpected(IoError::last_os_error());
    std::optional<dp::FoundEntry> found;
    bool twice = false;
    // The scan runs to the end instead of stopping at the first match, because a case-sensitive
    // file system can hold both "config.json" and "Config.JSON", and such a pair must be reported
    // as ambiguous.
    while (const dirent* entry = ::readdir(stream)) {
      if (!same_folded(entry->d_name, name)) continue;
      twice = twice || found.has_value();
      // For a link, readdir gives the inode of the link and not of its target. The flag says just
      // directory or not, so links and FIFOs look like files at this stage.
      found = dp::FoundEntry{id_of(entry->d_ino), entry->d_type == DT_DIR};
    }
    ::closedir(stream);
    // Runs once the entry has been recorded and before it is returned, so the caller receives what
    // was true before the hook changed the disk.
    if (after_find) after_find();
    if (twice) return std::unexpected(IoError(ErrorKind::InvalidData, "two entries have the name"));
    return found;
  }
  // Unlike identity(), this accepts any kind of file, so it can be asked about an opened
  // config.json.
  std::expected<dp::DirIdentity, IoError> file_id(int fd) const override {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    return dp::DirIdentity{st.st_dev, id_of(st.st_ino)};
  }

  std::function<void()> after_find;
  bool find_fails = false;
};

// The start of the one warning a cautious result logs; expect_cautious() appends the cause.
const std::string kCautious = "WARN import: electron profile gives a cautious fallback seed cause=";

class ProfileSeedRead : public testing::Test {
 protected:
  fs::path profile() const { return root / "Velquarin"; }
  fs::path config() const { return profile() / "config.json"; }
  fb::ProfileRead read() { return fb::read_profile_seed(profile(), port); }
  void expect_cautious(std::string_view cause) {
    // The seed must be empty too, so no setting read before the problem was found may leak into
    // the result.
    EXPECT_EQ(read(), (fb::ProfileRead{fb::ProfileRead::Kind::cautious, {}}));
    EXPECT_EQ(logs.lines(), std::vector<std::string>{kCautious + std::string(cause)});
    // The comparison above is with the whole log, so it has to be emptied before the next check in
    // the same test.
    logs.clear();
  }

  vq_test::LogCapture logs;
  vq_test::TempDir root;
  FakeDirPort port;
};

TEST_F(ProfileSeedRead, ASettingsFileGivesItsSettingsAndNothingElse) {
  write_file(config(), R"({"theme": "dark"})");
  fb::ProfileSeed dark;
  dark.theme = "dark";
  // The whole seed is compared, so a setting filled in without being in the file would fail here.
  EXPECT_EQ(read(), (fb::ProfileRead{fb::ProfileRead::Kind::seed, dark}));

  // Mixes usable settings, settings of the wrong type and keys the seed does not carry, among them
  // a token. One unusable value must not cost the others.
  write_file(config(), R"({"schemaVersion": 1, "deviceId": "", "uiLang": "xx", "theme": 5, "autoStart": true,
    "startServerOnLaunch": false, "settingsMigratedV1": true, "dashboardIntroShownV1": true,
    "setupProgressSttReadinessV2": false, "setupProgress": {"meetJoined": true, "other": 1},
    "fingerprintV1": "f", "migratedFrom": {"migrationId": "m"}, "wsAuthToken": "secret-token-of-the-old-build",
    "updatePolicy": "auto"})");
  const auto full = read();
  ASSERT_EQ(full.kind, fb::ProfileRead::Kind::seed);
  EXPECT_FALSE(full.seed.device_id);  // an empty text is no device id
  // The language is passed on as text; no list of known languages is applied at this step.
  EXPECT_EQ(full.seed.ui_lang, "xx");
  EXPECT_FALSE(full.seed.theme);  // not a text: dropped as the config document drops it
  EXPECT_EQ(full.seed.auto_start, true);
  EXPECT_EQ(full.seed.start_server_on_launch, false);
  EXPECT_EQ(full.seed.settings_migrated_v1, true);
  EXPECT_EQ(full.seed.dashboard_intro_shown_v1, true);
  EXPECT_EQ(full.seed.setup_progress_stt_readiness_v2, false);
  ASSERT_TRUE(full.seed.setup_progress);
  // Both entries survive, the number under "other" included, so the nested object is not filtered
  // key by key.
  EXPECT_EQ(full.seed.setup_progress->size(), 2u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProfileSeedRead, WhatIsNotThereGivesNoneOrNoConfig) {
  // A missing profile and a profile without config.json are separate answers, and both are normal
  // enough to log nothing.
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::none);
  fs::create_directory(profile());
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::no_config);
  write_file(profile() / "Preferences", "{}");
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::no_config);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProfileSeedRead, AProfileOrConfigThatIsNotWhatItShouldBeGivesTheCautiousSeed) {
  vq_test::TempDir elsewhere;
  // The file behind the links is a valid config, so a read that followed one would return the dark
  // theme instead of the cautious seed.
  write_file(elsewhere / "config.json", R"({"theme": "dark"})");
  fs::create_directory_symlink(elsewhere.path(), profile());  // the stand-in for a junction
  expect_cautious("profile_not_a_directory");
  fs::remove(profile());
  write_file(profile(), "{}");
  expect_cautious("profile_not_a_directory");
  fs::remove(profile());

  fs::create_directories(config());
  expect_cautious("config_not_a_file");
  fs::remove(config());
  fs::create_symlink(elsewhere / "config.json", config());
  expect_cautious("config_not_a_file");
  fs::remove(config());
  // Opening a FIFO for reading normally waits for a writer, so a read that did this without care
  // would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
  expect_cautious("config_not_a_file");
  fs::remove(config());

  write_file(config(), "{ \"theme\": ");
  expect_cautious("config_not_a_config");
  // This parses as JSON but has a version that is not a number; it ends with the same cause as the
  // broken text above.
  write_file(config(), R"({"schemaVersion": "one"})");
  expect_cautious("config_not_a_config");
}

TEST_F(ProfileSeedRead, TheSizeCapIsOneMebibyte) {
  const std::string settings = R"({"theme": "dark"})";
  // JSON allows trailing spaces, so size is the one thing that varies. The settings take 17 bytes,
  // so 1,048,559 spaces reach exactly 1,048,576, which is still accepted; one more space is
  // refused.
  write_file(config(), settings + std::string(1'048'576 - settings.size(), ' '));
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::seed);
  write_file(config(), settings + std::string(1'048'577 - settings.size(), ' '));
  expect_cautious("config_too_large");
}

TEST_F(ProfileSeedRead, AProfileThatChangesWhileItIsReadGivesNone) {
  write_file(config(), R"({"theme": "dark"})");
  // config.json replaced by another file between its listing and its open.
  port.after_find = [&] {
    // The replacement is written under another name and renamed into place, which gives
    // config.json a new inode. Rewriting it in place would keep the inode, and the listed and
    // opened ids would still match.
    write_file(profile() / "next.json", R"({"theme": "light"})");
    fs::rename(profile() / "next.json", config());
  };
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::none);

  // The profile directory replaced between the two looks at it.
  port.after_find = [&] {
    // The old directory is moved and not deleted, so its inode stays in use and the new profile
    // cannot receive the same one.
    fs::rename(profile(), root / "old");
    write_file(config(), R"({"theme": "dark"})");
  };
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::none);

  port.after_find = nullptr;
  // A failed listing says nothing about the profile, so the answer is none without a warning, not
  // the cautious seed.
  port.find_fails = true;
  EXPECT_EQ(read().kind, fb::ProfileRead::Kind::none);
  EXPECT_TRUE(logs.lines().empty());
}

class SeedFiles : public testing::Test {
 protected:
  static constexpr std::string_view kId = "0f6a1d2e-3b4c-4d5e-8f60-718293a4b5c6";
  fs::path generation() const { return root / "gen" / std::string(kId); }
  static af::StepHook sync_fails() {
    return [](af::Step step, bool) -> std::optional<IoError> {
      // Fails just after the rename, when the new file already stands under its final name and
      // what is left is to confirm the directory. Other steps get nullopt and go on.
      if (step == af::Step::Renamed) return IoError(ErrorKind::PermissionDenied);
      return std::nullopt;
    };
  }

  vq_test::LogCapture logs;
  vq_test::TempDir root;
  // The parse result is dereferenced unchecked, so kId must stay a text that parse accepts.
  const desktop_core::import::journal::GenerationId id = *desktop_core::import::journal::GenerationId::parse(kId);
};

TEST_F(SeedFiles, TheOriginNamesTheGenerationInSixtyFourBytes) {
  ASSERT_TRUE(gw::write_fallback_origin(generation(), id));
  const std::string origin = read_file(generation() / desktop_core::store::generation::kFallbackOriginFile);
  EXPECT_EQ(origin, "{\"generation\":\"" + std::string(kId) + "\",\"schema\":1}");
  // 15 bytes up to the opening quote of the id, 36 for the id and 13 for the rest make 64.
  EXPECT_EQ(origin.size(), 64u);
  // The reader gets the root and the id and has to arrive at the same gen/<id> directory the
  // writer was given.
  EXPECT_TRUE(desktop_core::store::generation::read_fallback_origin(root.path(), kId));
  EXPECT_TRUE(logs.lines().empty());

  // Writes over the existing file. A failed sync still counts as success, because the content is
  // in place, and leaves one warning.
  ASSERT_TRUE(gw::write_fallback_origin(generation(), id, sync_fails()));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN import: fallback origin written, directory sync failed "
                                                   "kind=PermissionDenied"});
  // A file where a parent directory is needed makes the write itself fail, and that is reported as
  // false.
  write_file(root / "occupied", "x");
  EXPECT_FALSE(gw::write_fallback_origin(root / "occupied" / "gen", id));
}

// From the older build's profile to the generation's config.json: only "theme" "dark" in the profile gives a seed
// file of schemaVersion 1, that theme and the mark, applied once over the defaults.
TEST_F(SeedFiles, AProfileSeedIsStoredAndAppliedOnce) {
  write_file(root / "Velquarin" / "config.json", R"({"theme": "dark"})");
  const FakeDirPort port;
  const fb::ProfileRead read = fb::read_profile_seed(root / "Velquarin", port);
  ASSERT_EQ(read.kind, fb::ProfileRead::Kind::seed);
  write_file(generation() / "config.json", "{\n  \"schemaVersion\": 1\n}\n");
  // The time goes unchanged into seededAt, the mark that the expected text below shows.
  ASSERT_TRUE(gw::write_fallback_seed(generation(), read.seed, 1'700'000'000'000));
  EXPECT_EQ(read_file(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"theme\": \"dark\",\n  \"electronFallback\": {\n"
            "    \"seededAt\": 1700000000000\n  }\n}\n");

  // Half a second after the seed's own time, so the moment of applying differs from the moment of
  // seeding.
  const vq_test::FixedWallClock clock{1'700'000'000'500};
  EXPECT_EQ(gw::apply_fallback_seed_file(generation(), clock), gw::SeedApplication::applied);
  EXPECT_THAT(read_file(generation() / "config.json"), testing::HasSubstr("\"theme\": \"dark\""));
  EXPECT_FALSE(fs::exists(generation() / gw::kSeedFile));
  // Its removal failed: the next start finds it applied and only removes it.
  ASSERT_TRUE(gw::write_fallback_seed(generation(), read.seed, 1'700'000'000'000));
  // The same seed lies again beside a config.json that has already taken it. It must be recognised
  // and removed, not applied a second time.
  EXPECT_EQ(gw::apply_fallback_seed_file(generation(), clock), gw::SeedApplication::applied_before);
  EXPECT_FALSE(fs::exists(generation() / gw::kSeedFile));
}

TEST_F(SeedFiles, ASeedTooLargeToStoreIsStoredAsTheCautiousSeed) {
  fb::ProfileSeed huge;
  // The theme alone fills the cap, so the encoding with its braces and keys is sure to exceed it.
  huge.theme = std::string(af::STATE_FILE_CAP, 'd');
  ASSERT_TRUE(gw::write_fallback_seed(generation(), huge, 5));
  // The theme is dropped but the mark stays, so the write succeeds and the generation still shows
  // where it came from.
  EXPECT_EQ(read_file(generation() / gw::kSeedFile),
            "{\n  \"schemaVersion\": 1,\n  \"electronFallback\": {\n    \"seededAt\": 5\n  }\n}\n");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              "WARN import: the fallback seed is too large to store; the cautious seed is written"});

  // An encoding of exactly the cap is stored as it is.
  logs.clear();
  const std::string frame =
      "{\n  \"schemaVersion\": 1,\n  \"theme\": \"\",\n  \"electronFallback\": {\n"
      "    \"seededAt\": 5\n  }\n}\n";
  // The frame is the encoding with an empty theme, and each "d" adds one byte without escaping, so
  // the result is exactly the cap. This pins the limit as inclusive.
  huge.theme = std::string(af::STATE_FILE_CAP - frame.size(), 'd');
  ASSERT_TRUE(gw::write_fallback_seed(generation(), huge, 5, sync_fails()));
  EXPECT_EQ(fs::file_size(generation() / gw::kSeedFile), af::STATE_FILE_CAP);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN import: fallback seed file written, directory sync failed "
                                                   "kind=PermissionDenied"});
}

}  // namespace
