/*
 * Carries a request to undo a migration from recovery to the final answer. run_rollback lets
 * recovery settle leftovers, reads the journal from disk and has next_step choose from state and
 * mode whether to start, continue, answer at once or refuse. start only records the decision;
 * go_on does the work through continue_rollback, so an interruption between the two leaves a
 * rolling_back journal that the next recovery continues. revoke and rollback are thin entries that
 * set the span, the mode and the actor.
 */
#include "core/import/txn/rollback/rollback.hpp"

#include <expected>
#include <optional>
#include <string>

#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/txn/recover.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/log/log.hpp"

namespace desktop_core::import::txn::rollback {

namespace {

using cli::AnswerCode;
using context::TxnContext;
using journal::Journal;
using journal::kLogTarget;
using journal::MigrationId;
using journal::TxnState;

// Revoke and rollback answer their own steps' failures with these two codes only.
AnswerCode own_step_code(const TxnError& error) {
  // A transition refused as unsupported is therefore answered as io_error too; the exact error is
  // found only in the log.
  return error.kind() == TxnError::Kind::damaged ? AnswerCode::journal_damaged : AnswerCode::io_error;
}

// What the journal's state asks of the stage: start the rollback, go on with one under way, answer a finished
// one, or refuse.
enum class Next : std::uint8_t { start, go_on, done, refuse };

// The mode matters only before a rollback has begun: handoff_approved starts with revoke and
// refuses with rollback, while rolling_back goes on under either mode, whichever request began it.
Next next_step(TxnState state, RollbackMode mode) {
  switch (state.code()) {
    case TxnState::reserved:
    case TxnState::prepared:
    case TxnState::committed: return mode == RollbackMode::rollback ? Next::start : Next::refuse;
    case TxnState::handoff_approved: return mode == RollbackMode::revoke ? Next::start : Next::refuse;
    case TxnState::activated: return Next::refuse;
    case TxnState::rolling_back: return Next::go_on;
    case TxnState::rolled_back: return Next::done;
  }
  // Reached only by a code outside the listed ones; refusing leaves the store as it is.
  return Next::refuse;
}

// The older build's installer replaced a place where this program was not installed before: only its uninstall
// ends the rollback.
bool awaits_bridge_uninstall(const Journal& journal, RollbackBy actor) {
  // If this program was already present before the installer's attempt, the result is false and
  // the rollback can end in the same run as the data removal.
  return actor == RollbackBy::bridge && journal.platform == journal::Platform::win32 && journal.receipt &&
         journal.receipt->attempt && !journal.receipt->prior_zelmo.present;
}

std::expected<void, TxnError> start(TxnContext& context, const Journal& journal, RollbackBy actor) {
  // The changes are made on a copy that is checked as a whole before it is stored, so an
  // inconsistent result leaves the recorded journal as it was.
  Journal next = journal;
  next.state = TxnState::rolling_back;
  next.rollback = journal::RollbackRecord{actor, awaits_bridge_uninstall(journal, actor), false};
  next.updated_at = context.env().clock();
  if (!next.is_consistent()) return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
  return context.store_journal(next);
}

// The data steps, and for this program a take-over of a rollback that waits for the older build's uninstall.
std::expected<void, TxnError> go_on(TxnContext& context, const MigrationId& migration, RollbackBy actor) {
  // For zelmo on a waiting rollback this first call stops after the data removal; the take-over is
  // then stored and the second call goes on from there. The bridge returns after the first call
  // and may leave the journal in rolling_back.
  if (auto continued = continue_rollback(context, migration); !continued) return continued;
  if (actor != RollbackBy::zelmo) return {};
  const std::optional<Journal> journal = context.find_journal(migration);
  // run_rollback found the journal present before it came here, so its absence now is reported as
  // damage.
  if (!journal) return std::unexpected(TxnError::of(TxnError::Kind::damaged));
  if (journal->state != TxnState::rolling_back || !journal->rollback || !journal->rollback->awaits_bridge_uninstall) {
    return {};
  }
  const std::uint64_t now = context.env().clock();
  auto take_over = [now](const Journal& j) { return j.take_over_rollback(now); };
  if (auto taken = take_back::store_transition(context, migration, take_over); !taken) return taken;
  return continue_rollback(context, migration);
}

}  // namespace

StageResult run_rollback(TxnContext& context, const MigrationId& migration, RollbackBy actor, RollbackMode mode) {
  // Recovery can change the state that the request meets: a rolling_back journal with nothing to
  // wait for may already be rolled_back when it is read below, and is then answered as done.
  const recover::RecoveryReport report = recover::recover_all(context);
  if (report.failed) {
    const std::string error = report.error->display();
    VQ_WARN(kLogTarget, "import recovery left a step for the next operation", {"error", error});
  }
  // This read tells a damaged journal from an absent one, and the two get different answers.
  const journal::dir::JournalRead read =
      journal::dir::read_journal(context.data_root(), migration, context.env().platform);
  switch (read.kind()) {
    case journal::dir::JournalRead::Kind::damaged:
      return StageResult::refused(StageState::unset(), AnswerCode::journal_damaged);
    case journal::dir::JournalRead::Kind::absent:
      return StageResult::refused(StageState::none(), AnswerCode::wrong_state);
    case journal::dir::JournalRead::Kind::present: break;
  }
  const Journal& journal = *read.journal();
  const TxnState state = journal.state;
  const Next next = next_step(state, mode);
  if (next == Next::refuse) return StageResult::refused(state, AnswerCode::wrong_state);
  if (next == Next::start) {
    if (auto started = start(context, journal, actor); !started) {
      const std::string error = started.error().display();
      VQ_WARN(kLogTarget, "rollback not started", {"error", error});
      // The state is asked for again after the failure, as it need not be the one read above.
      return StageResult::refused(context.journal_state(migration), own_step_code(started.error()));
    }
  }
  if (next != Next::done) {
    if (auto gone = go_on(context, migration, actor); !gone) {
      const std::string error = gone.error().display();
      VQ_WARN(kLogTarget, "rollback left a step for the next operation", {"error", error});
      return StageResult::refused(context.journal_state(migration), own_step_code(gone.error()));
    }
  }
  // The journal read earlier predates the steps, so the answer takes its state from a new lookup.
  const std::optional<Journal> after = context.find_journal(migration);
  if (!after) return StageResult::refused(context.journal_state(migration), AnswerCode::journal_damaged);
  return StageResult::ok(after->state);
}

StageResult revoke(TxnContext& context, const MigrationId& migration) {
  log::Span span(log::Level::INFO, kLogTarget, "revoke");
  // With the actor fixed to bridge, a revoke may succeed with the state rolling_back while the
  // uninstall is awaited.
  return run_rollback(context, migration, RollbackBy::bridge, RollbackMode::revoke);
}

StageResult rollback(TxnContext& context, const MigrationId& migration, RollbackBy actor) {
  log::Span span(log::Level::INFO, kLogTarget, "rollback");
  return run_rollback(context, migration, actor, RollbackMode::rollback);
}

}  // namespace desktop_core::import::txn::rollback
