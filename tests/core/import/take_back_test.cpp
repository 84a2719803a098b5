// Taking an import attempt back and cleaning the generations a commit replaced, over real data roots: the
// pointers, the vault records, the directories and the journal, and what a foreign directory, a linked "trash"
// and disagreeing pointers stop.

#include "core/import/txn/take_back.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace import_test;
namespace tb = desktop_core::import::txn::take_back;
using desktop_core::import::cli::AnswerCode;
using desktop_core::import::txn::StageResult;
using desktop_core::import::txn::TxnError;
using desktop_core::util::io::ErrorKind;
using jr::TxnState;
using vq_test::JournalBuilder;

const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
// kAttempt is the generation of the import being undone; kCommitted is the one an earlier commit
// left and a re-import would replace.
const jr::GenerationId kAttempt = generation_id(2);

// The undo is reached in two ways. undo_pending_attempt does the work and returns an outcome or an
// error; take_back_attempt is given the failure that stopped the import, logs it, runs the undo
// and answers with that failure's code and the state the journal ends up in.
class TakeBack : public TxnTest {};

TEST_F(TakeBack, AJournalWithoutAPendingRecordChangesNothing) {
  data()
      .generation(kCommitted, kMigration, kAttemptFiles)
      .current(kCommitted)
      .launch_state(kCommitted)
      .journal(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles).build());
  put_token(kCommitted);
  ctx::TxnContext context = open();
  // Taken after open(), so whatever the opening itself writes is not counted against the undo.
  const auto before = snapshot();
  const auto calls = vault->calls();

  // No pending record counts as undone and not as an error, so a caller may ask without checking
  // the journal first.
  EXPECT_EQ(context.undo_pending_attempt(kMigration), ctx::UndoOutcome::undone);
  EXPECT_EQ(snapshot(), before);
  // The call count shows that the vault is not even queried when there is nothing to undo;
  // comparing its contents would miss a read.
  EXPECT_EQ(vault->calls(), calls);
  // Without a journal there is nothing to undo: the state is damaged.
  EXPECT_EQ(context.undo_pending_attempt(migration_id(7)).error(), TxnError::of(TxnError::Kind::damaged));
}

TEST_F(TakeBack, AnAttemptThatFailedInTheBuildIsUndoneWithoutAMove) {
  // What build_in_stage leaves when its config write failed: a half-built attempt and its vault record.
  data()
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt, kAttemptFiles).build())
      .working_file(kMigration, "stage", kAttempt.text() + "/analytics-outbox.json", "outbox")
      .working_file(kMigration, "stage", "leftover", "x");
  put_token(kAttempt);
  ctx::TxnContext context = open();

  EXPECT_EQ(context.undo_pending_attempt(kMigration), ctx::UndoOutcome::undone);
  EXPECT_EQ(vq_test::entry_names(working(kMigration, "stage")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(working(kMigration, "trash"))) << "nothing was moved";
  EXPECT_FALSE(has_token(kAttempt));
  const jr::Journal journal = on_disk(kMigration);
  // With no committed record to return to, the state goes from prepared back to reserved, and the
  // migration can be attempted again. The re-import test below shows the other case.
  EXPECT_EQ(journal.state, TxnState::reserved);
  EXPECT_FALSE(journal.pending);
  EXPECT_EQ(journal.updated_at, vq_test::kImportNow);
  EXPECT_FALSE(fs::exists(root / "current"));
}

TEST_F(TakeBack, AFirstImportWhosePointerWasWrittenLeavesNoCurrentGeneration) {
  // The latest point before the commit: the directory stands in "gen" and both pointers name it,
  // but the journal still has it as pending.
  data()
      .generation(kAttempt, kMigration, kAttemptFiles)
      .current(kAttempt)
      .launch_state(kAttempt)
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt, kAttemptFiles).build());
  put_token(kAttempt);
  ctx::TxnContext context = open();
  vq_test::LogCapture logs;

  const StageResult result =
      tb::take_back_attempt(context, kMigration, TxnError::file(ErrorKind::StorageFull));
  // The answer joins two sources. The code io_error comes from the storage failure passed in, the
  // state reserved from the journal after a successful undo.
  EXPECT_EQ(result, StageResult::refused(TxnState::reserved, AnswerCode::io_error));
  EXPECT_THAT(logs.lines("import"),
              testing::ElementsAre("WARN import: import attempt failed before its commit; taking it back "
                                   "error=import file operation failed: no storage space"));
  EXPECT_FALSE(fs::exists(root / "current"));
  EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(root / "gen")) << "the empty gen is pruned";
  EXPECT_FALSE(has_token(kAttempt));
  EXPECT_EQ(vq_test::entry_names(working(kMigration, "trash")), std::vector<std::string>{});
  // The same context must see the result without being opened again. Had its launch state or
  // listing gone stale, the store would still look for the attempt instead of answering Fresh.
  EXPECT_EQ(context.generation_store().kind, desktop_core::store::generation::GenerationChoice::Kind::Fresh);
}

TEST_F(TakeBack, AReImportOverACommittedGenerationPutsItBackInBothPointers) {
  // Both generations exist and both pointers have moved on to the attempt, so the undo has to find
  // the earlier one in the journal's committed record.
  data()
      .generation(kCommitted, kMigration, kAttemptFiles)
      .generation(kAttempt, kMigration, kAttemptFiles)
      .current(kAttempt)
      .launch_state(kAttempt)
      .journal(JournalBuilder(kMigration, TxnState::prepared)
                   .committed(kCommitted, kAttemptFiles)
                   .pending(kAttempt, kAttemptFiles)
                   .build());
  put_token(kCommitted);
  put_token(kAttempt);
  ctx::TxnContext context = open();

  EXPECT_EQ(context.undo_pending_attempt(kMigration), ctx::UndoOutcome::undone);
  // The pointers are rewritten to the committed generation, not removed as after a first import;
  // removing them would leave a committed import with nothing current.
  EXPECT_EQ(vq_test::current_pointer(root.path()), kCommitted.text());
  EXPECT_EQ(vq_test::current_copy(root.path()), kCommitted.text());
  // Checks the context's own view beside the file on disk, since later steps in the same context
  // rely on it.
  EXPECT_EQ(context.current_copy(), kCommitted);
  EXPECT_EQ(gen_names(), std::vector<std::string>{kCommitted.text()});
  EXPECT_TRUE(has_token(kCommitted));
  EXPECT_FALSE(has_token(kAttempt));
  const jr::Journal journal = on_disk(kMigration);
  // The state returns to committed, not reserved, because the journal still holds a committed
  // record.
  EXPECT_EQ(journal.state, TxnState::committed);
  EXPECT_EQ(journal.committed->generation, kCommitted);
  EXPECT_FALSE(journal.pending);
}

// A matching name is not enough to delete a directory. The one here belongs to migration 2, so the
// undo stops before touching it, the vault record or the journal.
TEST_F(TakeBack, AForeignDirectoryAtTheAttemptsNameIsKeptWithTheAttempt) {
  data()
      .generation(kAttempt, migration_id(2), kAttemptFiles)
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt, kAttemptFiles).build());
  put_token(kAttempt);
  ctx::TxnContext context = open();
  const auto before = snapshot();
  vq_test::LogCapture logs;

  const StageResult result = tb::take_back_attempt(context, kMigration, TxnError::of(TxnError::Kind::records));
  // The state stays prepared since nothing was undone, and the code again follows the error passed
  // in: records gives vault_unavailable, where a full disk gave io_error.
  EXPECT_EQ(result, StageResult::refused(TxnState::prepared, AnswerCode::vault_unavailable));
  // The order matters to a reader of the log: the cause first, then what was found, then what
  // became of the attempt.
  EXPECT_THAT(logs.lines("import"),
              testing::ElementsAre(
                  "WARN import: import attempt failed before its commit; taking it back "
                  "error=import records could not be written",
                  "WARN import: a foreign directory stands at the attempt's name; its data is left alone",
                  "WARN import: attempt kept: a foreign directory stands at its name"));
  EXPECT_EQ(snapshot(), before);
  // The token is kept along with the directory and the pending record, so a later undo still has
  // the complete attempt to work on.
  EXPECT_TRUE(has_token(kAttempt));
  EXPECT_EQ(on_disk(kMigration).pending->generation, kAttempt);
}

TEST_F(TakeBack, ALinkedTrashRefusesTheUndoAndLeavesTheLinksTargetAlone) {
  vq_test::TempDir elsewhere;
  // A deletion that followed the link would remove this file, which makes it the witness for the
  // check at the end.
  write_file(elsewhere / "kept", "kept");
  data()
      .generation(kAttempt, kMigration, kAttemptFiles)
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt, kAttemptFiles).build());
  // The journal is planted first because creating a link does not create its parent, the
  // migration's working directory.
  fs::create_directory_symlink(elsewhere.path(), working(kMigration, "trash"));
  ctx::TxnContext context = open();
  vq_test::LogCapture logs;

  const auto undone = context.undo_pending_attempt(kMigration);
  // A linked directory is an error of the undo itself, whereas the foreign directory above is
  // logged as an attempt that was kept.
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error(), TxnError::of(TxnError::Kind::chain_not_real));
  EXPECT_EQ(undone.error().answer_code(), AnswerCode::io_error);

  // The answer is not looked at here; the log line shows that take_back_attempt reports the failed
  // undo and leaves it to the next operation.
  tb::take_back_attempt(context, kMigration, TxnError::of(TxnError::Kind::interrupted));
  EXPECT_TRUE(logs.contains("WARN import: attempt not taken back; the next operation does "
                            "error=import directory chain is not real"));
  EXPECT_EQ(vq_test::entry_names(elsewhere.path()), std::vector<std::string>{"kept"});
  // The attempt is still in "gen" after two tries, so the link is noticed before the move and not
  // when "trash" is emptied.
  EXPECT_EQ(gen_names(), std::vector<std::string>{kAttempt.text()});
  EXPECT_EQ(on_disk(kMigration).pending->generation, kAttempt);
}

TEST_F(TakeBack, EachStepOfTheUndoIsACrashPoint) {
  data()
      .generation(kAttempt, kMigration, kAttemptFiles)
      .current(kAttempt)
      .launch_state(kAttempt)
      .journal(JournalBuilder(kMigration, TxnState::prepared).pending(kAttempt, kAttemptFiles).build());
  ctx::TxnContext context = open();
  // Starts after open(), so the points recorded are those of the undo alone.
  vq_test::CrashPointTrace trace;
  ASSERT_EQ(context.undo_pending_attempt(kMigration), ctx::UndoOutcome::undone);

  const std::vector<std::string> all = trace.points();
  std::vector<std::string> points;
  for (const std::string& point : all) {
    // Drops the removal points and folds repeats that then stand side by side. For example a, a,
    // dir.entry_removed, a, b becomes a, b.
    if (point != "dir.entry_removed" && (points.empty() || points.back() != point)) points.push_back(point);
  }
  // The order is what makes a crash recoverable. Both pointers are cleared before the data goes,
  // so neither is left naming a removed generation, and the journal is written last, so until its
  // rename the pending record remains and the undo can run again. No token was planted, so
  // undo.records_deleted is reached even when the vault holds none.
  EXPECT_THAT(points, testing::ElementsAre("current_copy.begin", "current_copy.created", "current_copy.written",
                                           "current_copy.closed", "current_copy.renamed", "current.removed",
                                           "undo.records_deleted", "undo.moved", "undo.emptied", "undo.gen_pruned",
                                           "journal.begin", "journal.created", "journal.written", "journal.closed",
                                           "journal.renamed"));
  // The moved generation's four files and its directory, each removal a point of its own.
  EXPECT_EQ(std::count(all.begin(), all.end(), "dir.entry_removed"), 5);
}

class Cleaning : public TxnTest {
 protected:
  // A committed migration whose commit replaced two generations.
  void committed_with_two_abandoned() const {
    // Neither pointer is set here; each test chooses them, because whether cleaning may proceed
    // depends on them. The two abandoned generations belong to the same migration as the committed
    // one.
    data()
        .generation(kCommitted, kMigration, kAttemptFiles)
        .generation(generation_id(3), kMigration)
        .generation(generation_id(4), kMigration)
        .journal(JournalBuilder(kMigration, TxnState::committed)
                     .committed(kCommitted, kAttemptFiles)
                     .abandoned({generation_id(3), generation_id(4)})
                     .build());
    put_token(generation_id(3));
    put_token(generation_id(4));
  }
};

TEST_F(Cleaning, NothingGoesWhileCurrentAndCurrentCopyDisagree) {
  committed_with_two_abandoned();
  struct Case {
    const char* name;
    // An empty optional means that the pointer is absent.
    std::optional<jr::GenerationId> current;
    std::optional<jr::GenerationId> copy;
  };
  // In the row "another copy" the launch state still names generation 3, one of the two to be
  // cleaned; deleting it would leave that pointer without a directory.
  for (const Case& c : {Case{"no copy", kCommitted, std::nullopt}, Case{"another copy", kCommitted, generation_id(3)},
                        Case{"no current", std::nullopt, kCommitted}}) {
    // The file of the previous row has to go, since a row without a current generation writes
    // none. Removing a missing file is not an error.
    fs::remove(root / "current");
    if (c.current) data().current(*c.current);
    data().launch_state(c.copy);
    ctx::TxnContext context = open();
    const auto before = snapshot();
    // Holding back counts as success, so the commit's caller is not failed by it and the abandoned
    // list stays in the journal for a later run.
    EXPECT_TRUE(tb::clean_abandoned(context, kMigration)) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    EXPECT_TRUE(has_token(generation_id(3))) << c.name;
  }
}

TEST_F(Cleaning, OneInterruptedAfterAMoveFindsTheDirectoryGoneAndGoesOn) {
  committed_with_two_abandoned();
  data().current(kCommitted).launch_state(kCommitted);
  // The first generation went to trash before the interruption; its record is already deleted.
  fs::create_directories(working(kMigration, "trash"));
  // The journal still lists generations 3 and 4, but 3 is already in "trash". The run must treat
  // its absence from "gen" as done and not as damage.
  fs::rename(root / "gen" / generation_id(3).text(), working(kMigration, "trash") / generation_id(3).text());
  vault->remove({desktop_core::store::os_vault::release_service_name(), "ws-token/" + generation_id(3).text(), ""});
  ctx::TxnContext context = open();

  ASSERT_TRUE(tb::clean_abandoned(context, kMigration));
  // The list is cleared for both, the one found moved and the one cleaned in this run, while
  // "trash" is emptied of what the interrupted run had put there.
  EXPECT_EQ(on_disk(kMigration).abandoned, std::vector<jr::GenerationId>{});
  EXPECT_EQ(gen_names(), std::vector<std::string>{kCommitted.text()});
  EXPECT_EQ(vq_test::entry_names(working(kMigration, "trash")), std::vector<std::string>{});
  EXPECT_FALSE(has_token(generation_id(4)));
  // Done once is done: a second run finds nothing to clean.
  const auto after = snapshot();
  EXPECT_TRUE(tb::clean_abandoned(context, kMigration));
  EXPECT_EQ(snapshot(), after);
}

TEST_F(Cleaning, MissingWorkingDirectoriesAreEmpty) {
  data().journal(JournalBuilder(kMigration, TxnState::reserved).build());
  const ctx::TxnContext context = open();
  // The context was opened once and the directories change under it, so each call has to look at
  // the disk anew.
  EXPECT_TRUE(tb::empty_working_dirs(context, kMigration));
  EXPECT_TRUE(tb::empty_working_dirs(context, migration_id(5))) << "no migration directory at all";
  fs::create_directories(working(kMigration, "stage"));
  // A plain file in the directory's place is not the same as a missing one. "stage" is a real,
  // empty directory here, so the refusal comes from "trash".
  write_file(working(kMigration, "trash"), "a file");
  EXPECT_EQ(tb::empty_working_dirs(context, kMigration).error(), TxnError::of(TxnError::Kind::chain_not_real));
}

}  // namespace
