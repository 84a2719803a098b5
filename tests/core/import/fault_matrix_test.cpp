// Every file and vault operation of the take-back, the cleaning, the rollback data steps, the recovery's commit
// and the approval failing in turn, as the disk or the vault would fail it (no space, access denied, a failed
// directory sync, a failed vault delete): afterwards the journal still names the unfinished work (a failed
// directory sync alone counts as done), and the same step run again finishes it.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "core/import/txn/approve.hpp"
#include "core/import/txn/recover.hpp"
#include "core/import/txn/rollback/data_steps.hpp"
#include "core/import/txn/take_back.hpp"
#include "tests/core/import/txn_fixture.hpp"
#include "tests/support/fault_layer.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace import_test;
namespace txn = desktop_core::import::txn;
namespace cp = desktop_core::util::crash_point;
using jr::TxnState;
using vq_test::FaultLayer;
using vq_test::JournalBuilder;

// The ids must differ from one another, since the checks tell generations apart by id on the disk,
// in the journal and in the vault.
const jr::MigrationId kMigration = migration_id(1);
const jr::GenerationId kCommitted = generation_id(1);
const jr::GenerationId kAttempt = generation_id(2);
const jr::GenerationId kOld = generation_id(3);
const jr::GenerationId kOlder = generation_id(4);

// Scenario's function types name the fixture, and the fixture takes Scenario as its parameter, so
// one of them has to be declared ahead.
class FaultMatrix;

// One row of the matrix. The same plant, step and checks serve the run without a fault and the run
// for each failed operation, so none of them may depend on which operation failed; the text passed
// as "at" carries that into the messages.
struct Scenario {
  // Becomes part of the test name, so it must be unique and free of spaces. The matrix test also
  // compares it with "Approval".
  const char* name;
  std::function<void(FaultMatrix&)> plant;
  // Gets the context alone, so whatever it does goes through the ports the context was opened
  // with, where faults can be injected.
  std::function<void(ctx::TxnContext&)> step;
  // The journal still names the work the step did not finish.
  std::function<bool(FaultMatrix&)> names_work;
  // Expectations on the finished work.
  std::function<void(FaultMatrix&, const std::string& at)> finished;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The scenario functions are lambdas outside the class. The using-declarations in the public part
// are what let them reach the fixture's helpers.
class FaultMatrix : public TxnTest, public testing::WithParamInterface<Scenario> {
 public:
  using TxnTest::data;
  using TxnTest::gen_names;
  using TxnTest::has_token;
  using TxnTest::on_disk;
  using TxnTest::put_token;
  using TxnTest::working;

  const fs::path& path() const { return root.path(); }

 protected:
  // Brings disk and vault back to the scenario's start. It replaces the vault object, so the
  // caller must afterwards wrap the new one into vault_port and only then open a context;
  // otherwise the steps would work on the previous vault.
  void plant_fresh() {
    // Clears the contents but keeps the root directory itself, whose path the fixture goes on
    // using.
    for (const auto& entry : fs::directory_iterator(root.path())) fs::remove_all(entry.path());
    vault = std::make_shared<vq_test::FakeCredentialStore>();
    GetParam().plant(*this);
  }
};

bool pending_named(FaultMatrix& t) { return t.on_disk(kMigration).pending.has_value(); }

void working_dirs_empty(FaultMatrix& t, const std::string& at) {
  EXPECT_EQ(vq_test::entry_names(t.working(kMigration, "stage")), std::vector<std::string>{}) << at;
  EXPECT_EQ(vq_test::entry_names(t.working(kMigration, "trash")), std::vector<std::string>{}) << at;
}

// An attempt over `committed` (or a first import) that failed after "current" and "currentCopy" were written.
void attempt_after_the_pointers(FaultMatrix& t, bool with_committed) {
  // The state is still prepared although the pointers planted below already name the attempt: the
  // moment between writing the pointers and recording the commit.
  JournalBuilder journal(kMigration, TxnState::prepared);
  journal.pending(kAttempt, kAttemptFiles);
  if (with_committed) {
    t.data().generation(kCommitted, kMigration, kAttemptFiles);
    journal.committed(kCommitted, kAttemptFiles);
    t.put_token(kCommitted);
  }
  // The leftover in "stage" gives the steps something to clear there, so that an empty working
  // directory at the end proves something.
  t.data()
      .generation(kAttempt, kMigration, kAttemptFiles)
      .current(kAttempt)
      .launch_state(kAttempt)
      .working_file(kMigration, "stage", "leftover/file", "x")
      .journal(journal.build());
  t.put_token(kAttempt);
}

const Scenario kScenarios[] = {
    {"FirstImportTakeBack", [](FaultMatrix& t) { attempt_after_the_pointers(t, false); },
     [](ctx::TxnContext& c) {
       // With no earlier generation to return to, taking the attempt back means removing it whole:
       // pointers, generation directory and token go, and the journal returns to reserved.
       txn::take_back::take_back_attempt(c, kMigration, txn::TxnError::of(txn::TxnError::Kind::interrupted));
     },
     pending_named,
     [](FaultMatrix& t, const std::string& at) {
       EXPECT_EQ(t.on_disk(kMigration).state, TxnState::reserved) << at;
       EXPECT_FALSE(fs::exists(t.path() / "current")) << at;
       EXPECT_EQ(vq_test::current_copy(t.path()), std::nullopt) << at;
       EXPECT_FALSE(fs::exists(t.path() / "gen")) << at;
       EXPECT_FALSE(t.has_token(kAttempt)) << at;
       working_dirs_empty(t, at);
     }},
    {"ReImportTakeBack", [](FaultMatrix& t) { attempt_after_the_pointers(t, true); },
     [](ctx::TxnContext& c) { static_cast<void>(c.undo_pending_attempt(kMigration)); }, pending_named,
     [](FaultMatrix& t, const std::string& at) {
       // Here an earlier generation exists, so both pointers have to lead back to it, and its
       // files and token must survive the removal of the attempt.
       EXPECT_EQ(t.on_disk(kMigration).state, TxnState::committed) << at;
       EXPECT_EQ(vq_test::current_pointer(t.path()), kCommitted.text()) << at;
       EXPECT_EQ(vq_test::current_copy(t.path()), kCommitted.text()) << at;
       EXPECT_EQ(t.gen_names(), std::vector<std::string>{kCommitted.text()}) << at;
       EXPECT_TRUE(t.has_token(kCommitted)) << at;
       EXPECT_FALSE(t.has_token(kAttempt)) << at;
       working_dirs_empty(t, at);
     }},
    {"Cleaning",
     [](FaultMatrix& t) {
       // Two abandoned generations, so a fault can strike after one is gone and before the other
       // is. The committed one stands beside them to show that cleaning leaves it alone.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .generation(kOld, kMigration, kAttemptFiles)
           .generation(kOlder, kMigration)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::handoff_approved)
                        .committed(kCommitted, kAttemptFiles)
                        .abandoned({kOld, kOlder})
                        .build());
       for (const auto& g : {kCommitted, kOld, kOlder}) t.put_token(g);
     },
     [](ctx::TxnContext& c) { static_cast<void>(txn::take_back::clean_abandoned(c, kMigration)); },
     [](FaultMatrix& t) { return !t.on_disk(kMigration).abandoned.empty(); },
     [](FaultMatrix& t, const std::string& at) {
       EXPECT_EQ(t.on_disk(kMigration).state, TxnState::handoff_approved) << at;
       EXPECT_TRUE(t.on_disk(kMigration).abandoned.empty()) << at;
       EXPECT_EQ(t.gen_names(), std::vector<std::string>{kCommitted.text()}) << at;
       EXPECT_TRUE(t.has_token(kCommitted)) << at;
       EXPECT_FALSE(t.has_token(kOld)) << at;
       EXPECT_FALSE(t.has_token(kOlder)) << at;
       EXPECT_EQ(vq_test::entry_names(t.working(kMigration, "trash")), std::vector<std::string>{}) << at;
     }},
    {"RollbackDataSteps",
     [](FaultMatrix& t) {
       // One generation for each place the journal can name it, committed, pending and abandoned,
       // plus a staged copy. The rollback has to remove all of them, the current one too.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .generation(kAttempt, kMigration)
           .generation(kOld, kMigration)
           .current(kCommitted)
           .launch_state(kCommitted)
           .working_file(kMigration, "stage", kAttempt.text() + "/config.json", "{}")
           .journal(JournalBuilder(kMigration, TxnState::rolling_back)
                        .committed(kCommitted, kAttemptFiles)
                        .pending(kAttempt)
                        .abandoned({kOld})
                        .build());
       for (const auto& g : {kCommitted, kAttempt, kOld}) t.put_token(g);
     },
     [](ctx::TxnContext& c) { static_cast<void>(txn::rollback::continue_rollback(c, kMigration)); },
     [](FaultMatrix& t) { return t.on_disk(kMigration).state == TxnState::rolling_back; },
     [](FaultMatrix& t, const std::string& at) {
       EXPECT_EQ(t.on_disk(kMigration).state, TxnState::rolled_back) << at;
       EXPECT_FALSE(fs::exists(t.path() / "gen")) << at;
       EXPECT_FALSE(fs::exists(t.path() / "current")) << at;
       EXPECT_EQ(vq_test::current_copy(t.path()), std::nullopt) << at;
       for (const auto& g : {kCommitted, kAttempt, kOld}) EXPECT_FALSE(t.has_token(g)) << at;
       working_dirs_empty(t, at);
     }},
    {"RecoveryCommit",
     [](FaultMatrix& t) {
       attempt_after_the_pointers(t, true);
       // "current" names the attempt while the launch state is planted for the committed
       // generation. From here the recovery goes forward and commits the attempt, where
       // ReImportTakeBack goes back.
       t.data().launch_state(kCommitted);
     },
     [](ctx::TxnContext& c) { static_cast<void>(txn::recover::recover_all(c)); },
     // The working directories need no journal: every recovery empties them.
     [](FaultMatrix& t) {
       const jr::Journal journal = t.on_disk(kMigration);
       // The failure may fall before the commit, with the attempt still pending, or after it, with
       // the replaced generation listed as abandoned until it is deleted.
       return journal.pending.has_value() || !journal.abandoned.empty() ||
              !vq_test::entry_names(t.working(kMigration, "stage")).empty();
     },
     [](FaultMatrix& t, const std::string& at) {
       const jr::Journal journal = t.on_disk(kMigration);
       EXPECT_EQ(journal.state, TxnState::committed) << at;
       // The attempt has taken the committed place, and the generation it replaced is gone from
       // the journal, the disk and the vault.
       EXPECT_EQ(journal.committed->generation, kAttempt) << at;
       EXPECT_TRUE(journal.abandoned.empty()) << at;
       EXPECT_EQ(vq_test::current_pointer(t.path()), kAttempt.text()) << at;
       EXPECT_EQ(vq_test::current_copy(t.path()), kAttempt.text()) << at;
       EXPECT_EQ(t.gen_names(), std::vector<std::string>{kAttempt.text()}) << at;
       EXPECT_FALSE(t.has_token(kCommitted)) << at;
       EXPECT_TRUE(t.has_token(kAttempt)) << at;
       working_dirs_empty(t, at);
     }},
    {"Approval",
     [](FaultMatrix& t) {
       // No token is planted and no generation is to be removed; the step just moves the journal
       // on. That is why the matrix test expects no vault delete from this scenario.
       t.data()
           .generation(kCommitted, kMigration, kAttemptFiles)
           .current(kCommitted)
           .launch_state(kCommitted)
           .journal(JournalBuilder(kMigration, TxnState::committed).committed(kCommitted, kAttemptFiles).build());
     },
     [](ctx::TxnContext& c) { static_cast<void>(txn::approve::approve(c, kMigration)); },
     [](FaultMatrix& t) { return t.on_disk(kMigration).state == TxnState::committed; },
     [](FaultMatrix& t, const std::string& at) {
       EXPECT_EQ(t.on_disk(kMigration).state, TxnState::handoff_approved) << at;
     }},
};

TEST_P(FaultMatrix, EachFailedOperationLeavesTheWorkNamedAndARepeatFinishesIt) {
  const Scenario& scenario = GetParam();
  FaultLayer faults;
  std::vector<FaultLayer::Op> ops;
  {
    plant_fresh();
    vault_port = faults.over(vault);
    ctx::TxnContext context = open();
    // Opening the context may do operations of its own. Resetting after it makes operation 1 the
    // first one of the step.
    faults.reset();
    scenario.step(context);
    ops = faults.ops();
    scenario.finished(*this, "without a fault");
  }
  ASSERT_FALSE(ops.empty());
  const auto deletes = std::count(ops.begin(), ops.end(), FaultLayer::Op::vault_delete);
  // Guards the wiring: if the vault were not behind the fault layer, no delete would be recorded
  // and the vault faults would silently drop out of the matrix.
  EXPECT_EQ(deletes > 0, std::string_view(scenario.name) != "Approval");

  // Operations are numbered from 1 while the list starts at 0: with three recorded operations the
  // runs fail at 1, 2 and 3, described by ops[0], ops[1] and ops[2].
  for (std::size_t n = 1; n <= ops.size(); ++n) {
    const std::string at = "operation " + std::to_string(n) + " (" + std::string(FaultLayer::name(ops[n - 1])) + ")";
    // A new capture for each run, so a warning found below cannot come from an earlier operation.
    vq_test::LogCapture logs;
    plant_fresh();
    vault_port = faults.over(vault);
    {
      ctx::TxnContext context = open();
      faults.reset();
      faults.fail_at(n);
      scenario.step(context);
      // Up to the fault the step must do the same operations as in the recorded run. A different
      // kind here means the order varies and the number no longer points at the intended
      // operation.
      ASSERT_EQ(faults.failed(), ops[n - 1]) << at;
    }
    if (ops[n - 1] == FaultLayer::Op::dir_sync) {
      // Written but not confirmed durable: logged, and the work goes on.
      EXPECT_TRUE(logs.find("import pointer written, directory sync failed") ||
                  logs.find("import journal replaced, directory sync failed"))
          << at;
      // Checked before the repeat, because a failed directory sync must not hold the step back.
      scenario.finished(*this, at + ", not repeated");
    } else {
      EXPECT_TRUE(scenario.names_work(*this)) << at;
    }
    // Clears the fault, so the repeat works on the state left behind with nothing failing.
    faults.reset();
    ctx::TxnContext context = open();
    // Also runs after a failed directory sync, where the work is already finished; the repeat must
    // then leave the result as it is.
    scenario.step(context);
    scenario.finished(*this, at + ", repeated");
  }
}

// A process killed at a crash point must leave a state the next recovery resolves, so every change that the
// steps make to the disk or the vault (a rename, a removal, a vault write or delete) is followed by a crash
// point before the next operation: a change without one is a step the kill-at-each-point runs never cut after.
TEST_P(FaultMatrix, EveryChangeToTheDiskOrTheVaultIsFollowedByACrashPoint) {
  FaultLayer faults;
  plant_fresh();
  vault_port = faults.over(vault);
  ctx::TxnContext context = open();
  faults.reset();
  // The number of operations counted when each point was reached.
  std::vector<std::size_t> reached;
  // Puts the previous observer back on every way out of the test. The observer refers to locals of
  // this test, so it must not outlive them; being declared after them, this object is destroyed
  // first.
  struct Observing {
    cp::Observer previous;
    ~Observing() { cp::set_observer(std::move(previous)); }
  } observing{cp::set_observer([&](std::string_view) { reached.push_back(faults.count()); })};
  GetParam().step(context);

  const std::vector<FaultLayer::Op> ops = faults.ops();
  for (std::size_t n = 1; n <= ops.size(); ++n) {
    const FaultLayer::Op op = ops[n - 1];
    // Operations of other kinds are not required to have a crash point directly after them.
    if (op != FaultLayer::Op::rename && op != FaultLayer::Op::remove && op != FaultLayer::Op::vault_set &&
        op != FaultLayer::Op::vault_delete) {
      continue;
    }
    // A point reached after operation n and before n + 1 recorded the count n. If a rename is
    // operation 1, a directory sync is 2 and the first point comes after both, the list holds 2
    // but not 1, and the rename is reported.
    EXPECT_NE(std::find(reached.begin(), reached.end(), n), reached.end())
        << "operation " << n << " (" << FaultLayer::name(op) << ")";
  }
}

// Names each case after its scenario instead of its index, so a failure or a test filter stays
// readable when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
