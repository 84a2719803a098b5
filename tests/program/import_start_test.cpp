// What a normal start does with what the import left, as a user and the older build meet it: an approved import
// handed off is activated and used, an import never approved is taken back once the older build is gone, a damaged
// journal gives safe mode and stays, and an import holding its lock ends the start.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/migration_lock.hpp"
#include "core/rt/clock.hpp"
#include "tests/program/program_checks.hpp"
#include "tests/support/package_builder.hpp"
#include "tests/support/program/program_case.hpp"

namespace program_suite {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr std::string_view kMigration = "5b0c1d2e-3f40-4a51-8b62-738490000001";
constexpr std::string_view kFirstInstall = "INFO velquarin_desktop_lib::startup: first install committed";

class ImportStart : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(c_.setup_error(), ""); }

  // One stage of the import mode, as the older build runs it; its answer.
  std::string import(std::vector<std::string> words, std::optional<std::string> input = std::nullopt) {
    vq_test::ProgramRun& run = c_.launch(vq_test::import_stage(std::move(words), std::move(input)));
    const auto end = run.wait();
    EXPECT_TRUE(end && end->exit_code == 0) << run.err();
    return run.out();
  }
  void import_committed() {
    EXPECT_THAT(import({"final"}, vq_test::PackageBuilder(kMigration).text()), HasSubstr(R"("state":"committed")"));
  }

  fs::path journal_path() const { return c_.data_dir() / "migration" / kMigration / "journal.json"; }
  std::string journal() const { return vq_test::read_file(journal_path()); }
  // The generation the journal committed: the text after "generation":" in its committed record.
  std::string committed_generation() const {
    const std::string text = journal();
    const std::string key = R"("committed":{"generation":")";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return {};
    return text.substr(at + key.size(), 36);
  }

  vq_test::ProgramCase c_;
};

TEST_F(ImportStart, AnApprovedImportHandedOffIsActivatedAndUsed) {
  import_committed();
  EXPECT_THAT(import({"approve", std::string(kMigration)}), HasSubstr(R"("state":"handoff-approved")"));
  const std::string generation = committed_generation();
  ASSERT_EQ(generation.size(), 36u) << journal();

  vq_test::LaunchOptions options;
  options.args = {"--handoff", std::string(kMigration)};
  vq_test::ProgramRun& app = c_.launch(options);
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_THAT(journal(), HasSubstr(R"("state":"activated")"));
  EXPECT_EQ(c_.current_generation(), generation);
  EXPECT_THAT(app.err(), Not(HasSubstr(std::string(kFirstInstall))));
  EXPECT_THAT(app.err(), Not(HasSubstr(std::string(kSafeMode))));
  EXPECT_TRUE(ends_cleanly(c_, app));

  // The next normal start goes on with the activated import as it stands.
  vq_test::ProgramRun& next = c_.launch();
  ASSERT_TRUE(next.wait_for(kHello)) << next.err();
  EXPECT_EQ(c_.current_generation(), generation);
  EXPECT_TRUE(ends_cleanly(c_, next));
}

// The package names the older build at a Windows path, which this machine does not have: the older build is gone,
// so the start rolls the import back and makes a first generation of its own.
TEST_F(ImportStart, ACommittedImportNeverApprovedIsTakenBackByTheNextStart) {
  import_committed();
  const std::string imported = committed_generation();
  ASSERT_EQ(imported.size(), 36u) << journal();

  vq_test::ProgramRun& app = c_.launch();
  ASSERT_TRUE(app.wait_for(kHello)) << app.err();
  EXPECT_THAT(app.err(), HasSubstr(std::string(kFirstInstall)));
  EXPECT_THAT(journal(), HasSubstr(R"("state":"rolled-back")"));
  EXPECT_NE(c_.current_generation(), imported);
  EXPECT_FALSE(fs::exists(c_.data_dir() / "gen" / imported));
  EXPECT_THAT(app.err(), Not(HasSubstr(std::string(kSafeMode))));
  EXPECT_TRUE(ends_cleanly(c_, app));
}

TEST_F(ImportStart, ADamagedJournalGivesSafeModeAndIsLeftAsItWas) {
  fs::create_directories(journal_path().parent_path());
  const std::string damaged = R"({"schema":"velquarin.import-journal/v1","migrationId":)";
  vq_test::write_file(journal_path(), damaged);

  vq_test::ProgramRun& app = c_.launch();
  ASSERT_TRUE(app.wait_for(kSafeMode)) << app.err();
  EXPECT_THAT(app.err(), HasSubstr("WARN decide: import: unreadable or several live import journals at startup"));
  EXPECT_EQ(journal(), damaged);
  EXPECT_FALSE(fs::exists(c_.data_dir() / "current"));
  EXPECT_TRUE(ends_cleanly(c_, app, SIGTERM, vq_test::kProgramEventBound, Mark::if_recorded));
  EXPECT_EQ(journal(), damaged);
}

TEST_F(ImportStart, AStartWhileAnImportHoldsItsLockEndsWithZeroAndNoWindow) {
  auto held = desktop_core::import::migration_lock::acquire(c_.data_dir(), {}, *desktop_core::rt::steady_clock());
  ASSERT_TRUE(held.has_value());

  vq_test::ProgramRun& app = c_.launch();
  const auto end = app.wait();
  ASSERT_TRUE(end) << app.err();
  EXPECT_EQ(end->exit_code, 0) << end->err;
  EXPECT_THAT(end->err, HasSubstr("INFO velquarin_desktop_lib::startup: an import holds the import lock; exiting "
                                  "code=import_busy"));
  EXPECT_THAT(end->err, Not(HasSubstr(std::string(kLaunchRecorded))));
  EXPECT_THAT(c_.windows(), testing::IsEmpty());
  EXPECT_FALSE(fs::exists(c_.data_dir() / "current"));
  EXPECT_THAT(c_.leftovers(), testing::IsEmpty());
}

}  // namespace
}  // namespace program_suite
