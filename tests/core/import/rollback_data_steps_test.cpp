// The data steps of a rollback under way, over real data roots: what they leave alone, what a journal whose data
// is already removed still needs, and a foreign directory at the attempt's name kept while the rest goes.

#include "core/import/txn/rollback/data_steps.hpp"

#include <gtest/gtest.h>

#include "tests/core/import/txn_fixture.hpp"

namespace {

using namespace import_test;
namespace rb = desktop_core::import::txn::rollback;
using jr::TxnState;
using rb::RollbackBy;
using vq_test::JournalBuilder;

// The three generations stand for the three places a journal can name one: the committed record,
// the pending record and the abandoned list. Each place is followed by its own removal or
// exception in the tests below.
const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
const jr::GenerationId kAttempt = generation_id(2);
const jr::GenerationId kAbandoned = generation_id(3);

class RollbackDataSteps : public TxnTest {};

TEST_F(RollbackDataSteps, AJournalNotRollingBackIsLeftAlone) {
  // Planted once, before the loop. The data would be open to removal if any state let the steps
  // run, and a loss in one round would also show in the rounds after it.
  data().generation(kCommitted, kMigration).current(kCommitted).launch_state(kCommitted);
  put_token(kCommitted);
  for (const TxnState state : {TxnState::reserved, TxnState::prepared, TxnState::committed,
                               TxnState::handoff_approved, TxnState::activated, TxnState::rolled_back}) {
    JournalBuilder journal(kMigration, state);
    // Reserved and rolled_back journals are built without a committed record; the other listed
    // states name kCommitted, so the state alone has to hold the steps back.
    if (state != TxnState::reserved && state != TxnState::rolled_back) journal.committed(kCommitted);
    data().journal(journal.build());
    ctx::TxnContext context = open();
    const auto before = snapshot();
    // True means that nothing went wrong, not that something was rolled back. Callers have to read
    // the journal's state to learn whether the rollback ended.
    EXPECT_TRUE(rb::continue_rollback(context, kMigration)) << state.name();
    EXPECT_EQ(snapshot(), before) << state.name();
    EXPECT_TRUE(has_token(kCommitted)) << state.name();
  }
  ctx::TxnContext context = open();
  // A migration without a journal is answered in the same way, so a repeated call after the
  // journal is gone is no error.
  EXPECT_TRUE(rb::continue_rollback(context, migration_id(9))) << "no journal";
}

TEST_F(RollbackDataSteps, DataAlreadyRemovedOnlyFinishesOrWaitsForTheBridge) {
  // A generation at the committed name stays: the data steps are past it.
  data().generation(kCommitted, kMigration).current(kCommitted);
  put_token(kCommitted);
  // The two journals of this test keep the last flag true. They differ in who rolls back and in
  // the flag before it, and that difference decides between waiting and finishing.
  data().journal(JournalBuilder(kMigration, TxnState::rolling_back)
                     .no_committed()
                     .rollback(RollbackBy::bridge, true, true)
                     .build());
  {
    // The block ends this context before the next one is opened. A context holds the root's lock,
    // and a second one cannot be taken while it lives.
    ctx::TxnContext context = open();
    const auto before = snapshot();
    EXPECT_TRUE(rb::continue_rollback(context, kMigration));
    EXPECT_EQ(snapshot(), before) << "the bridge's uninstall is awaited: no write";
  }

  data().journal(JournalBuilder(kMigration, TxnState::rolling_back)
                     .no_committed()
                     .rollback(RollbackBy::zelmo, false, true)
                     .build());
  ctx::TxnContext context = open();
  ASSERT_TRUE(rb::continue_rollback(context, kMigration));
  const jr::Journal journal = on_disk(kMigration);
  EXPECT_EQ(journal.state, TxnState::rolled_back);
  EXPECT_EQ(journal.updated_at, vq_test::kImportNow);
  // The journal ends rolled_back although a generation, the pointer and a token remain. Finishing
  // writes the journal only and does not look for data a second time.
  EXPECT_EQ(gen_names(), std::vector<std::string>{kCommitted.text()});
  EXPECT_EQ(vq_test::current_pointer(root.path()), kCommitted.text());
  EXPECT_TRUE(has_token(kCommitted));
}

TEST_F(RollbackDataSteps, AForeignAttemptDirectoryStaysWhileTheCommittedAndAbandonedGo) {
  data()
      .generation(kCommitted, kMigration, kAttemptFiles)
      .generation(kAttempt, migration_id(2))
      .generation(kAbandoned, kMigration)
      .current(kCommitted)
      .launch_state(kCommitted)
      .working_file(kMigration, "stage", kAttempt.text() + "/config.json", "{}")
      .journal(JournalBuilder(kMigration, TxnState::rolling_back)
                   .committed(kCommitted, kAttemptFiles)
                   .pending(kAttempt)
                   .abandoned({kAbandoned})
                   .build());
  // All three get a token, so that the checks below can show that a token shares the fate of its
  // directory.
  for (const auto& generation : {kCommitted, kAttempt, kAbandoned}) put_token(generation);
  ctx::TxnContext context = open();

  ASSERT_TRUE(rb::continue_rollback(context, kMigration));
  const jr::Journal journal = on_disk(kMigration);
  // A directory that has to stay does not hold up the rollback: the journal still ends, and the
  // pending record is dropped with the others.
  EXPECT_EQ(journal.state, TxnState::rolled_back);
  EXPECT_FALSE(journal.committed);
  EXPECT_FALSE(journal.pending);
  EXPECT_TRUE(journal.abandoned.empty());
  EXPECT_EQ(gen_names(), std::vector<std::string>{kAttempt.text()});
  EXPECT_EQ(read_file(root / "gen" / kAttempt.text() / "config.json"),
            vq_test::DataRootBuilder::owned_config(migration_id(2)));
  // Removing this token would leave the directory that was kept without its secret.
  EXPECT_TRUE(has_token(kAttempt));
  EXPECT_FALSE(has_token(kCommitted));
  EXPECT_FALSE(has_token(kAbandoned));
  EXPECT_FALSE(fs::exists(root / "current"));
  EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt);
  // Both working directories are checked, since removed data could otherwise be left behind in
  // "trash" after it had gone from "gen".
  EXPECT_EQ(vq_test::entry_names(working(kMigration, "stage")), std::vector<std::string>{});
  EXPECT_EQ(vq_test::entry_names(working(kMigration, "trash")), std::vector<std::string>{});
}

TEST_F(RollbackDataSteps, AFirstImportRolledBackLeavesNoGeneration) {
  data()
      .generation(kCommitted, kMigration, kAttemptFiles)
      .current(kCommitted)
      .launch_state(kCommitted)
      .journal(JournalBuilder(kMigration, TxnState::rolling_back).committed(kCommitted, kAttemptFiles).build());
  put_token(kCommitted);
  ctx::TxnContext context = open();

  ASSERT_TRUE(rb::continue_rollback(context, kMigration));
  EXPECT_EQ(on_disk(kMigration).state, TxnState::rolled_back);
  // With its last generation gone, "gen" is removed as well. In the test before this one it had to
  // stay for the foreign directory.
  EXPECT_FALSE(fs::exists(root / "gen"));
  EXPECT_FALSE(fs::exists(root / "current"));
  EXPECT_EQ(vq_test::current_copy(root.path()), std::nullopt);
  EXPECT_FALSE(has_token(kCommitted));
}

}  // namespace
