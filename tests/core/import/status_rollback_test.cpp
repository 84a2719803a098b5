// Status, revoke and rollback over real data roots: the status answers, the table of journal states and stages,
// a committed first import rolled back to nothing, the rollback that waits for the older build's uninstall and
// this program's take-over of it, and the failures that leave the journal rolling back for the next operation.

#include "core/import/txn/rollback/rollback.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/import/txn/status.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace import_test;
namespace rb = desktop_core::import::txn::rollback;
namespace status = desktop_core::import::txn::status;
using desktop_core::import::cli::AnswerCode;
using desktop_core::import::txn::StageResult;
using desktop_core::import::txn::StageState;
using desktop_core::store::credential_store::StoreErrorCase;
using jr::TxnState;
using rb::RollbackBy;
using rb::RollbackMode;
using vq_test::JournalBuilder;

const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
// kForeign is a generation that no journal in these tests names, so a current pointer to it
// contradicts whatever the planted journal says.
const jr::GenerationId kForeign = generation_id(9);

// Each test plants a data root, opens a fresh context over it, calls one stage and then compares
// the answer with what is left in the files, the vault and the journal. Planting has to come
// before open(), because the context reads the launch state and the journals from disk as it
// opens.
class StatusAndRollback : public TxnTest {
 protected:
  // kCommitted committed by a first import, current and copied, with its vault record; the journal in `state`.
  void committed_and_current(TxnState state, std::optional<jr::ReceiptRecord> receipt = std::nullopt) const {
    JournalBuilder journal(kMigration, state);
    journal.committed(kCommitted, kAttemptFiles).bridge_and_source();
    // The receipt is left out unless a test asks for it. Without one a rollback by the bridge ends
    // at rolled_back in a single run; the wait for an uninstall needs a receipt with an attempt in
    // it.
    if (receipt) journal.receipt(*receipt);
    data().generation(kCommitted, kMigration, kAttemptFiles).current(kCommitted).launch_state(kCommitted);
    data().journal(journal.build());
    // The token is planted apart from the directories, so has_token(kCommitted) later shows that
    // the stage deleted the vault record as well as the files.
    put_token(kCommitted);
  }
  // Gives each table row a blank root and a new vault. Both vault pointers must change together:
  // the tests inspect and script `vault`, while `vault_port` would otherwise go on holding the
  // store of the row before.
  void clear() {
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    vault = std::make_shared<vq_test::FakeCredentialStore>();
    vault_port = vault;
  }
  // A new context per call means each run goes through the opening's recovery and works from the
  // journal on disk, not from memory of an earlier call. The context holds the data root's lock,
  // which is released on return so that the next run can take it. `actor` matters for a rollback
  // alone; a revoke ignores it.
  StageResult run(RollbackMode mode, RollbackBy actor = RollbackBy::bridge) {
    ctx::TxnContext context = open();
    return mode == RollbackMode::revoke ? rb::revoke(context, kMigration) : rb::rollback(context, kMigration, actor);
  }
  // Nothing of the migration is left: no pointer, no generation, no record, empty working directories.
  void expect_nothing_left(const std::string& at) const {
    // The journal is not part of this check, since it stays on disk to record how the rollback
    // ended; callers compare it themselves.
    EXPECT_FALSE(fs::exists(root / "current")) << at;
    // The launch state's copy is a second pointer to the generation. Left behind, it would still
    // pin the store to a directory that is gone.
    EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt) << at;
    // The "gen" directory itself must be gone, not just the generation in it. That holds because
    // these tests plant no second generation for a rollback.
    EXPECT_FALSE(fs::exists(root / "gen")) << at;
    EXPECT_FALSE(has_token(kCommitted)) << at;
    EXPECT_EQ(vq_test::entry_names(working(kMigration, "stage")), std::vector<std::string>{}) << at;
    EXPECT_EQ(vq_test::entry_names(working(kMigration, "trash")), std::vector<std::string>{}) << at;
  }
};

// The flag is the one thing that differs between the two receipts used below, so it alone decides
// between waiting (false) and finishing at once (true).
jr::ReceiptRecord receipt_with_attempt(bool zelmo_was_present) {
  return jr::ReceiptRecord{jr::PriorZelmoRecord{zelmo_was_present, std::nullopt, std::nullopt},
                           jr::AttemptRecord{"C:\\Users\\u\\AppData\\Local\\Velquarin", "3.0.2", 0}};
}

TEST_F(StatusAndRollback, StatusAnswersTheStateOnDiskAfterRecovery) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    StageResult expected;
  };
  // An absent journal and an unreadable one are kept apart: the first is a successful answer with
  // state none, the second a refusal with state unset, because the state cannot be known.
  const Case cases[] = {
      {"no journal", [] {}, StageResult::ok(StageState::none())},
      {"a journal that does not parse", [this] { data().journal_bytes(kMigration, "{\"schema\":"); },
       StageResult::refused(StageState::unset(), AnswerCode::journal_damaged)},
      {"committed", [this] { committed_and_current(TxnState::committed); }, StageResult::ok(TxnState::committed)},
      {"committed, another generation current",
       [this] {
         // Planted second, so it overwrites the current pointer while the launch state's copy and
         // the journal still name kCommitted. The refusal carries both facts: the journal's state,
         // committed, and the code store_damaged.
         committed_and_current(TxnState::committed);
         data().generation(kForeign, std::nullopt).current(kForeign);
       },
       StageResult::refused(TxnState::committed, AnswerCode::store_damaged)},
  };
  for (const Case& c : cases) {
    clear();
    c.plant();
    ctx::TxnContext context = open();
    EXPECT_EQ(status::status(context, kMigration), c.expected) << c.name;
  }
}

TEST_F(StatusAndRollback, ARollbackOfACommittedFirstImportLeavesNothing) {
  committed_and_current(TxnState::committed);
  // Capturing starts before run(), so warnings from opening the context would show up too, not
  // just those of the rollback.
  vq_test::LogCapture logs;
  EXPECT_EQ(run(RollbackMode::rollback), StageResult::ok(TxnState::rolled_back));
  expect_nothing_left("rolled back");
  const jr::Journal journal = on_disk(kMigration);
  // The second field is the wait for the older build's uninstall: false here, where there is no
  // receipt, and true in the waiting test below.
  EXPECT_EQ(journal.rollback, (jr::RollbackRecord{RollbackBy::bridge, false, true}));
  // The finished journal drops its committed record, so it no longer names a generation whose
  // directory has been deleted.
  EXPECT_FALSE(journal.committed);
  EXPECT_THAT(logs.lines_at_least(desktop_core::log::Level::WARN), testing::IsEmpty());
}

// Rollback starts from committed and revoke from handoff_approved; an activated migration accepts
// neither. A new state needs a row for each mode here.
TEST_F(StatusAndRollback, EachStateAllowsOneOfTheTwoStagesAtMost) {
  struct Case {
    const char* name;
    std::optional<TxnState> state;  // none: no journal
    RollbackMode mode;
    StageResult expected;
  };
  // A refusal repeats the state it found, so the caller learns why the stage was not allowed and
  // that the state has not moved.
  const auto wrong = [](StageState state) { return StageResult::refused(state, AnswerCode::wrong_state); };
  const Case cases[] = {
      {"rollback of a committed migration", TxnState::committed, RollbackMode::rollback,
       StageResult::ok(TxnState::rolled_back)},
      {"revoke of a committed migration", TxnState::committed, RollbackMode::revoke, wrong(TxnState::committed)},
      {"rollback of an approved migration", TxnState::handoff_approved, RollbackMode::rollback,
       wrong(TxnState::handoff_approved)},
      {"revoke of an approved migration", TxnState::handoff_approved, RollbackMode::revoke,
       StageResult::ok(TxnState::rolled_back)},
      {"rollback of an activated migration", TxnState::activated, RollbackMode::rollback, wrong(TxnState::activated)},
      {"revoke of an activated migration", TxnState::activated, RollbackMode::revoke, wrong(TxnState::activated)},
      {"rollback without a journal", std::nullopt, RollbackMode::rollback, wrong(StageState::none())},
      {"revoke without a journal", std::nullopt, RollbackMode::revoke, wrong(StageState::none())},
  };
  for (const Case& c : cases) {
    clear();
    if (c.state) committed_and_current(*c.state);
    // Made before the snapshot in each row, so that the directory's mere creation during a run
    // cannot count as a change in the rows without a journal.
    fs::create_directories(root / "migration");
    const auto before = snapshot();
    EXPECT_EQ(run(c.mode), c.expected) << c.name;
    // An allowed stage is judged by what it removed, a refused one by the whole tree being
    // identical before and after.
    if (c.expected.is_ok()) {
      expect_nothing_left(c.name);
    } else {
      EXPECT_EQ(snapshot(), before) << c.name;
    }
  }
}

// Once rolled back, both stages answer ok, although each would accept just one starting state.
// This makes a repeat after a lost answer harmless.
TEST_F(StatusAndRollback, AFinishedRollbackOrADamagedJournalIsAnsweredWithoutAWrite) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    StageResult expected;
  };
  const Case cases[] = {
      {"rolled back", [this] { data().journal(JournalBuilder(kMigration, TxnState::rolled_back).build()); },
       StageResult::ok(TxnState::rolled_back)},
      {"damaged", [this] { data().journal_bytes(kMigration, "[]"); },
       StageResult::refused(StageState::unset(), AnswerCode::journal_damaged)},
  };
  for (const Case& c : cases) {
    // The row is planted again for each mode, so the second mode does not start from what the
    // first one left.
    for (const RollbackMode mode : {RollbackMode::rollback, RollbackMode::revoke}) {
      clear();
      c.plant();
      const auto before = snapshot();
      EXPECT_EQ(run(mode), c.expected) << c.name;
      EXPECT_EQ(snapshot(), before) << c.name;
    }
  }
}

TEST_F(StatusAndRollback, ARollbackByTheOlderBuildWaitsForItsUninstallOnlyWhereThisProgramWasNotInstalled) {
  committed_and_current(TxnState::committed, receipt_with_attempt(false));
  EXPECT_EQ(run(RollbackMode::rollback), StageResult::ok(TxnState::rolling_back));
  // Waiting holds back the final state alone. The pointers, the generation and the vault record
  // are already gone while the journal says rolling_back.
  expect_nothing_left("waiting");
  EXPECT_EQ(on_disk(kMigration).rollback, (jr::RollbackRecord{RollbackBy::bridge, true, true}));
  // Recovery and a repeat by the older build leave it waiting.
  EXPECT_EQ(run(RollbackMode::rollback), StageResult::ok(TxnState::rolling_back));

  // This program takes it over at a later start and finishes it.
  EXPECT_EQ(run(RollbackMode::rollback, RollbackBy::zelmo), StageResult::ok(TxnState::rolled_back));
  // The take-over rewrites the actor from bridge to zelmo and clears the wait, which is what lets
  // the state reach rolled_back.
  EXPECT_EQ(on_disk(kMigration).rollback, (jr::RollbackRecord{RollbackBy::zelmo, false, true}));

  clear();
  committed_and_current(TxnState::committed, receipt_with_attempt(true));
  EXPECT_EQ(run(RollbackMode::rollback), StageResult::ok(TxnState::rolled_back));
  expect_nothing_left("this program was installed before");
}

TEST_F(StatusAndRollback, AFailedStepIsAnsweredAndLeavesTheRollbackToTheNextOperation) {
  struct Case {
    const char* name;
    bool journal_write_fails;  // else the vault deletion
    // The state expected both in the refusal and in the journal on disk. It is committed when the
    // first journal write fails, since rolling_back was never recorded, and rolling_back when a
    // later step fails.
    TxnState left;
    const char* line;
  };
  const Case cases[] = {
      {"the start's journal write", true, TxnState::committed,
       "WARN rollback: import: rollback not started error=import file operation failed: no storage space"},
      {"the vault deletion", false, TxnState::rolling_back,
       "WARN rollback: import: rollback left a step for the next operation "
       "error=import vault operation failed: platform failure"},
  };
  for (const Case& c : cases) {
    clear();
    committed_and_current(TxnState::committed);
    {
      // Opened before a fault is armed, so the failure hits the rollback and not the opening. The
      // block closes the context before the retry, which needs the lock and a file layer without
      // faults.
      ctx::TxnContext context = open();
      vq_test::FaultLayer faults;
      if (c.journal_write_fails) {
        faults.fail_at(1);
      } else {
        // Just the next removal fails, so the retry can delete the record. The expected log line
        // says "platform failure" and leaves out the detail text given here.
        vault->fail_next_remove(StoreErrorCase::PlatformFailure, "Windows error code 5");
      }
      vq_test::LogCapture logs;
      EXPECT_EQ(rb::rollback(context, kMigration, RollbackBy::bridge),
                StageResult::refused(c.left, AnswerCode::io_error))
          << c.name;
      EXPECT_THAT(logs.lines("import"), testing::ElementsAre(c.line)) << c.name;
    }
    EXPECT_EQ(on_disk(kMigration).state, c.left) << c.name;
    // One retry finishes from either starting point: a rollback that had not begun, or one already
    // under way.
    EXPECT_EQ(run(RollbackMode::rollback), StageResult::ok(TxnState::rolled_back)) << c.name;
    expect_nothing_left(c.name);
  }
}

}  // namespace
