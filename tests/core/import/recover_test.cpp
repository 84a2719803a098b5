// Recovery and approval over real data roots: the recovery table row by row, its report and the store-damaged
// sets, the second pass's working directories and cleaning, and the approval table.

#include "core/import/txn/recover.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/txn/approve.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace import_test;
namespace recover = desktop_core::import::txn::recover;
namespace approve = desktop_core::import::txn::approve;
using desktop_core::import::cli::AnswerCode;
using desktop_core::import::txn::StageResult;
using desktop_core::import::txn::StageState;
using desktop_core::import::txn::TxnError;
using desktop_core::store::credential_store::StoreErrorCase;
using jr::TxnState;
using vq_test::DataRootBuilder;
using vq_test::JournalBuilder;

// The ids stay fixed through the tests: kCommitted is the generation a finished import holds,
// kAttempt the one an interrupted import was making. Foreign data takes other numbers, such as
// generation_id(5), so it cannot be mistaken for either.
const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
const jr::GenerationId kAttempt = generation_id(2);

// The tests plant directories, journals and vault tokens before they open a context, so recovery
// meets a finished state on disk, as it would after a process died.
class Recovery : public TxnTest {
 protected:
  // A journal left prepared by a re-import over kCommitted whose process died right after the pointer write
  // ("currentCopy" still kCommitted), or by a first import that died after the copy was written too: kAttempt is
  // current, with the files of `attempt_files` on disk.
  void died_after_the_pointer_write(bool with_committed,
                                    const std::vector<jr::FileRecord>& attempt_files = kAttemptFiles) const {
    // The journal records kAttemptFiles whatever attempt_files holds. A caller that passes other
    // files therefore makes the disk disagree with the record, which is how an attempt that must
    // be undone is planted.
    JournalBuilder journal(kMigration, TxnState::prepared);
    journal.pending(kAttempt, kAttemptFiles);
    if (with_committed) {
      // A re-import has something to fall back on: the old generation is still on disk, recorded
      // in the journal and holding its token. A first import has none of the three.
      data().generation(kCommitted, kMigration, kAttemptFiles);
      journal.committed(kCommitted, kAttemptFiles);
      put_token(kCommitted);
    }
    // The current pointer names kAttempt in both variants. The launch-state copy lags behind only
    // for a re-import, where it still names kCommitted, so recovery has to bring the two together
    // in one direction or the other.
    data()
        .generation(kAttempt, kMigration, attempt_files)
        .current(kAttempt)
        .launch_state(with_committed ? kCommitted : kAttempt)
        .journal(journal.build());
    put_token(kAttempt);
  }
};

TEST_F(Recovery, AnAttemptCurrentAndIntactIsCommittedAndTheReplacedGenerationRemoved) {
  died_after_the_pointer_write(true);
  ctx::TxnContext context = open();
  // The capture starts after the context is open, so the check for warnings at the end covers
  // recovery alone.
  vq_test::LogCapture logs;

  const recover::RecoveryReport report = recover::recover_all(context);
  EXPECT_FALSE(report.failed);
  EXPECT_TRUE(report.committed_damaged.empty());
  // The copy named kCommitted before the run. Recovery moved it forward to the generation that the
  // pointer already named.
  EXPECT_EQ(vq_test::current_copy(root.path()), kAttempt.text());
  const jr::Journal journal = on_disk(kMigration);
  EXPECT_EQ(journal.state, TxnState::committed);
  // The pending record became the committed one together with its file list, since later checks
  // compare the disk with that list.
  EXPECT_EQ(journal.committed, (jr::CommittedRecord{kAttempt, kAttemptFiles}));
  EXPECT_TRUE(journal.abandoned.empty()) << "the second pass removed the replaced generation";
  EXPECT_EQ(gen_names(), std::vector<std::string>{kAttempt.text()});
  EXPECT_FALSE(has_token(kCommitted));
  EXPECT_TRUE(has_token(kAttempt));
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN), testing::IsEmpty());
}

TEST_F(Recovery, AnAttemptWithAFileMissingOrOfAnotherSizeIsUndone) {
  // Both cases differ from the recorded kAttemptFiles: the first lacks the buffer file, the second
  // has an outbox of 13 bytes. The empty buffer in the second case must be present, so a file of
  // size 0 is not the same as no file.
  struct Case {
    const char* name;
    std::vector<jr::FileRecord> on_disk;
  };
  const Case cases[] = {
      {"missing", {{AnalyticsKind::outbox, 12}}},
      {"one byte longer", {{AnalyticsKind::outbox, 13}, {AnalyticsKind::buffer, 0}}},
  };
  // Two variants by two cases make four runs over one root. The re-imports come first, and the
  // pointer, copy and journal are planted anew in each run.
  for (const bool with_committed : {true, false}) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.name) + (with_committed ? ", re-import" : ", first import");
      // Generation directories left by the run before would show up in gen_names() or keep "gen"
      // from being removed.
      fs::remove_all(root / "gen");
      died_after_the_pointer_write(with_committed, c.on_disk);
      ctx::TxnContext context = open();

      EXPECT_FALSE(recover::recover_all(context).failed) << name;
      const jr::Journal journal = on_disk(kMigration);
      EXPECT_FALSE(journal.pending) << name;
      EXPECT_FALSE(has_token(kAttempt)) << name;
      // With a committed generation, undoing means going back: the pointer and its copy return to
      // kCommitted and the journal ends committed. Without one there is nothing to select, so the
      // journal drops to reserved and the pointer, the copy and "gen" itself disappear.
      if (with_committed) {
        EXPECT_EQ(journal.state, TxnState::committed) << name;
        EXPECT_EQ(vq_test::current_pointer(root.path()), kCommitted.text()) << name;
        EXPECT_EQ(vq_test::current_copy(root.path()), kCommitted.text()) << name;
        EXPECT_EQ(gen_names(), std::vector<std::string>{kCommitted.text()}) << name;
      } else {
        EXPECT_EQ(journal.state, TxnState::reserved) << name;
        EXPECT_FALSE(fs::exists(root / "current")) << name;
        EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt) << name;
        EXPECT_FALSE(fs::exists(root / "gen")) << name;
      }
    }
  }
}

TEST_F(Recovery, AnAttemptKeptForAForeignDirectoryIsInSetAWithThePointersPutRight) {
  // Both pointers name the attempt, whose directory is another migration's.
  data()
      .generation(kAttempt, migration_id(2))
      .current(kAttempt)
      .launch_state(kAttempt)
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt).build());
  put_token(kAttempt);
  ctx::TxnContext context = open();
  const recover::RecoveryReport report = recover::recover_all(context);
  EXPECT_FALSE(report.failed);
  // The migration is reported in the committed set although its journal is still prepared and the
  // test gave it no committed record. Code that reads this set must not take membership as proof
  // of a committed state.
  EXPECT_EQ(report.committed_damaged, std::set<jr::MigrationId>{kMigration});
  EXPECT_TRUE(context.is_store_damaged(kMigration));
  // The pending record has to survive, because it is what still ties the journal to the directory
  // that could not be removed.
  EXPECT_EQ(on_disk(kMigration).pending->generation, kAttempt);
  // There is no committed generation to return to, so putting the pointers right means removing
  // both instead of leaving them on another migration's data.
  EXPECT_FALSE(fs::exists(root / "current"));
  EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt);
  // The owner's configuration is compared by content, which also catches a directory that was
  // rewritten in place.
  EXPECT_EQ(read_file(root / "gen" / kAttempt.text() / "config.json"),
            vq_test::DataRootBuilder::owned_config(migration_id(2)));
  EXPECT_TRUE(has_token(kAttempt));
}

TEST_F(Recovery, ACommittedMigrationWhoseCurrentNamesAnotherGenerationIsDamagedAndNotApproved) {
  // The committed generation itself is whole, and the launch-state copy names it. The only
  // disagreement is the pointer, which selects generation 5, a directory that no migration owns.
  data()
      .generation(kCommitted, kMigration, kAttemptFiles)
      .generation(generation_id(5), std::nullopt)
      .current(generation_id(5))
      .launch_state(kCommitted)
      .journal(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles).build());
  ctx::TxnContext context = open();
  // Taken after open(), so that only what recovery writes could make the two snapshots differ.
  const auto before = snapshot();

  const recover::RecoveryReport report = recover::recover_all(context);
  EXPECT_FALSE(report.failed);
  EXPECT_EQ(report.committed_damaged, std::set<jr::MigrationId>{kMigration});
  EXPECT_TRUE(report.activated_damaged.empty());
  EXPECT_EQ(context.store_damaged_committed(), report.committed_damaged);
  EXPECT_EQ(snapshot(), before) << "nothing is written";
  // The same context goes on to approval, after recovery marked the migration in it. The refusal
  // still carries the committed state, as the journal was not changed.
  EXPECT_EQ(approve::approve(context, kMigration),
            StageResult::refused(TxnState::committed, AnswerCode::store_damaged));
}

TEST_F(Recovery, AnActivatedStoreNeedsOnlyAReadableConfiguration) {
  struct Case {
    const char* name;
    DataRootBuilder::Configs configs;
    bool damaged;
  };
  // No analytics files are planted and no launch state is written, so the configuration alone
  // decides. A backup without the main file still counts as readable; with neither, the migration
  // lands in activated_damaged and stays out of committed_damaged.
  for (const Case& c : {Case{"only the backup", DataRootBuilder::Configs::backup_only, false},
                        Case{"no config at all", DataRootBuilder::Configs::none, true}}) {
    fs::remove_all(root / "gen");
    data()
        .generation(kCommitted, kMigration, {}, c.configs)
        .current(kCommitted)
        .journal(JournalBuilder(kMigration, TxnState::activated).build());
    ctx::TxnContext context = open();
    const recover::RecoveryReport report = recover::recover_all(context);
    EXPECT_FALSE(report.failed) << c.name;
    EXPECT_EQ(report.activated_damaged.contains(kMigration), c.damaged) << c.name;
    EXPECT_TRUE(report.committed_damaged.empty()) << c.name;
  }
}

TEST_F(Recovery, ALinkedStageIsLoggedAndDoesNotFailTheReport) {
  vq_test::TempDir elsewhere;
  write_file(elsewhere / "kept", "kept");
  data()
      .generation(kCommitted, kMigration)
      .current(kCommitted)
      .launch_state(kCommitted)
      .journal(JournalBuilder(kMigration, TxnState::committed).build());
  // The parent must exist before the link can be created in it. Only "stage" is a link; the
  // directories above it are real.
  fs::create_directories(working(kMigration, ""));
  fs::create_directory_symlink(elsewhere.path(), working(kMigration, "stage"));
  ctx::TxnContext context = open();
  vq_test::LogCapture logs;

  EXPECT_FALSE(recover::recover_all(context).failed);
  // ElementsAre demands exactly this one line, so a second warning or an error on "import" would
  // fail the test too.
  EXPECT_THAT(logs.lines("import"),
              testing::ElementsAre("WARN recover_all: import: import working directories not emptied "
                                   "error=import directory chain is not real"));
  // Emptying "stage" through the link would have deleted this file outside the data root.
  EXPECT_EQ(vq_test::entry_names(elsewhere.path()), std::vector<std::string>{"kept"});
}

TEST_F(Recovery, AFailingMigrationIsLoggedAndTheOthersAreStillHandled) {
  // The first in listing order fails its rollback's vault deletion; the second's attempt is still undone.
  const jr::MigrationId other = migration_id(2);
  data()
      .generation(kCommitted, kMigration)
      .journal(JournalBuilder(kMigration, TxnState::rolling_back).build())
      .journal(JournalBuilder(other, TxnState::prepared).pending(kAttempt).build());
  put_token(kCommitted);
  // The failure is used up by the first removal. It therefore hits the migration handled first,
  // and the later run in this test succeeds without any reset.
  vault->fail_next_remove(StoreErrorCase::PlatformFailure, "Windows error code 5");
  ctx::TxnContext context = open();
  vq_test::LogCapture logs;

  const recover::RecoveryReport report = recover::recover_all(context);
  EXPECT_TRUE(report.failed);
  // The report keeps the typed vault error, while the log line below gives only its kind and not
  // the text "Windows error code 5".
  EXPECT_EQ(report.error, TxnError::vault(desktop_core::store::os_vault::VaultErrorKind::PlatformFailure));
  EXPECT_THAT(logs.lines("import"),
              testing::ElementsAre("WARN recover_all: import: import recovery left a step for the next operation "
                                   "error=import vault operation failed: platform failure"));
  // The state must stay rolling_back while a token is left, since it is what makes the next run
  // take the rollback up again.
  EXPECT_EQ(on_disk(kMigration).state, TxnState::rolling_back);
  EXPECT_EQ(on_disk(other).state, TxnState::reserved);

  // The next run finishes the rollback.
  EXPECT_FALSE(recover::recover_all(context).failed);
  EXPECT_EQ(on_disk(kMigration).state, TxnState::rolled_back);
  EXPECT_FALSE(has_token(kCommitted));
}

class Approval : public TxnTest {
 protected:
  // kMigration committed on kCommitted, which is current, pinned and whole.
  void committed_and_current(TxnState state = TxnState::committed) const {
    // The defaults satisfy what approval asks for, so a test spoils one thing at a time. The state
    // parameter lets the table reuse the same store for journals that are already past committed.
    data()
        .generation(kCommitted, kMigration, kAttemptFiles)
        .current(kCommitted)
        .launch_state(kCommitted)
        .journal(JournalBuilder(kMigration, state).committed(kCommitted, kAttemptFiles).build());
  }
};

TEST_F(Approval, ACommittedMigrationIsApproved) {
  committed_and_current();
  ctx::TxnContext context = open();
  EXPECT_EQ(approve::approve(context, kMigration), StageResult::ok(TxnState::handoff_approved));
  const jr::Journal journal = on_disk(kMigration);
  EXPECT_EQ(journal.state, TxnState::handoff_approved);
  // The journal's time comes from the fixture's fixed clock, which allows an exact comparison.
  EXPECT_EQ(journal.updated_at, vq_test::kImportNow);
}

// A row plants its root, names the answer and says whether files may change. An accepted answer
// need not write: a migration that is already handoff-approved or activated answers ok with its
// own state and leaves the disk alone.
TEST_F(Approval, TheTable) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    StageResult answer;
    bool writes;
  };
  // The refusals tell three situations apart: a readable journal gives its state, no journal gives
  // none, and a journal that cannot be read gives unset. A second journal in reserved blocks
  // approval as a live one, while one in rolled_back does not.
  const Case cases[] = {
      {"handoff-approved", [this] { committed_and_current(TxnState::handoff_approved); },
       StageResult::ok(TxnState::handoff_approved), false},
      {"activated", [this] { committed_and_current(TxnState::activated); },
       StageResult::ok(TxnState::activated), false},
      {"prepared",
       [this] { data().journal(JournalBuilder(kMigration, TxnState::prepared).no_pending().build()); },
       StageResult::refused(TxnState::prepared, AnswerCode::wrong_state), false},
      {"no journal", [] {}, StageResult::refused(StageState::none(), AnswerCode::wrong_state), false},
      {"damaged", [this] { data().journal_bytes(kMigration, "{}"); },
       StageResult::refused(StageState::unset(), AnswerCode::journal_damaged), false},
      {"another live journal",
       [this] {
         committed_and_current();
         data().journal(JournalBuilder(migration_id(2), TxnState::reserved).build());
       },
       StageResult::refused(TxnState::committed, AnswerCode::already_initialized), false},
      {"a file of another size",
       [this] {
         committed_and_current();
         // "short" is 5 bytes, which differs from the size recorded for the outbox. The file is
         // present, so only a comparison of sizes can notice it.
         write_file(root / "gen" / kCommitted.text() / "analytics-outbox.json", "short");
       },
       StageResult::refused(TxnState::committed, AnswerCode::store_damaged), false},
      {"another rolled back",
       [this] {
         committed_and_current();
         data().journal(JournalBuilder(migration_id(2), TxnState::rolled_back).build());
       },
       StageResult::ok(TxnState::handoff_approved), true},
  };
  for (const Case& c : cases) {
    // A journal left from the row before could count as another live migration and change the
    // answer. The context of that row is already gone here, as it lives inside the loop body.
    fs::remove_all(root / "migration");
    fs::remove_all(root / "gen");
    c.plant();
    ctx::TxnContext context = open();
    const auto before = snapshot();
    EXPECT_EQ(approve::approve(context, kMigration), c.answer) << c.name;
    EXPECT_EQ(snapshot() != before, c.writes) << c.name;
  }
}

TEST_F(Approval, AFailedJournalWriteIsLoggedAndLeavesTheMigrationCommitted) {
  committed_and_current();
  ctx::TxnContext context = open();
  // Installed after open(), so that the first operation counted belongs to approval. The fault
  // strikes once, which is why the repeated call at the end succeeds with the layer still in
  // place.
  vq_test::FaultLayer faults;
  faults.fail_at(1);
  vq_test::LogCapture logs;

  EXPECT_EQ(approve::approve(context, kMigration), StageResult::refused(TxnState::committed, AnswerCode::io_error));
  EXPECT_EQ(faults.failed(), vq_test::FaultLayer::Op::create) << "the journal's temporary file";
  EXPECT_THAT(logs.lines("import"), testing::ElementsAre("WARN approve: import: approval not recorded "
                                                         "error=import file operation failed: no storage space"));
  // The write failed on the temporary file, before the journal itself was replaced, so the old
  // state can still be read.
  EXPECT_EQ(on_disk(kMigration).state, TxnState::committed);
  // Repeating the stage is safe.
  EXPECT_EQ(approve::approve(context, kMigration), StageResult::ok(TxnState::handoff_approved));
}

}  // namespace
