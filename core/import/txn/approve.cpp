/*
 * Moves one committed migration to handoff-approved, or answers why it cannot. Recovery runs first
 * because it may change the journals and replaces the context's store-damaged marks, and both are
 * consulted right after it. The state read from disk then decides: some states are refused, two
 * already count as success, and a committed journal goes on to the checks of its generation and of
 * the other journals. The write goes through the context, which retakes its listing.
 */
#include "core/import/txn/approve.hpp"

#include <expected>
#include <string>

#include "core/import/generation_writer.hpp"
#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/txn/recover.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/log/log.hpp"

namespace desktop_core::import::txn::approve {

namespace {

using cli::AnswerCode;
using journal::Journal;
using journal::kLogTarget;
using journal::TxnState;

}  // namespace

StageResult approve(context::TxnContext& context, const journal::MigrationId& migration) {
  log::Span span(log::Level::INFO, kLogTarget, "approve");
  const recover::RecoveryReport report = recover::recover_all(context);
  if (report.failed) {
    const std::string error = report.error->display();
    VQ_WARN(kLogTarget, "import recovery left a step for the next operation", {"error", error});
  }

  // The context's listing drops damaged journals and just marks itself incomplete, so it could not
  // tell damaged from absent; reading the file can.
  const journal::dir::JournalRead read =
      journal::dir::read_journal(context.data_root(), migration, context.env().platform);
  switch (read.kind()) {
    case journal::dir::JournalRead::Kind::absent:
      return StageResult::refused(StageState::none(), AnswerCode::wrong_state);
    case journal::dir::JournalRead::Kind::damaged:
      return StageResult::refused(StageState::unset(), AnswerCode::journal_damaged);
    case journal::dir::JournalRead::Kind::present: break;
  }
  const Journal& journal = *read.journal();
  const TxnState state = journal.state;
  // Asked before the state, so an approved or activated migration whose store is marked damaged is
  // refused instead of being answered ok below.
  if (context.is_store_damaged(migration)) return StageResult::refused(state, AnswerCode::store_damaged);
  switch (state.code()) {
    case TxnState::reserved:
    case TxnState::prepared:
    case TxnState::rolling_back:
    case TxnState::rolled_back: return StageResult::refused(state, AnswerCode::wrong_state);
    case TxnState::handoff_approved:
    case TxnState::activated: return StageResult::ok(state);
    case TxnState::committed: break;
  }

  // The dereference relies on a journal in state committed carrying its committed record.
  const journal::CommittedRecord& committed = *journal.committed;
  if (!take_back::store_selects(context, committed.generation) ||
      !generation_writer::generation_intact(context.data_root(), committed.generation, committed.files, migration)) {
    return StageResult::refused(state, AnswerCode::store_damaged);
  }
  // An incomplete listing also counts as another live journal, so one damaged journal elsewhere
  // blocks the approval with already_initialized.
  if (context.listing().has_other_live_journal(migration)) {
    return StageResult::refused(state, AnswerCode::already_initialized);
  }
  // journal.approve yields a new journal and leaves this one as it was. If it refuses, the error
  // unsupported takes the place of a write result, so both failures share the path below.
  const Journal::Result approved = journal.approve(context.env().clock());
  const std::expected<void, TxnError> written =
      approved ? context.store_journal(*approved)
               : std::expected<void, TxnError>(std::unexpected(TxnError::of(TxnError::Kind::unsupported)));
  if (written) return StageResult::ok(TxnState::handoff_approved);
  const std::string error = written.error().display();
  VQ_WARN(kLogTarget, "approval not recorded", {"error", error});
  // The state is read again because the earlier value may no longer match the disk after a failed
  // write.
  return StageResult::refused(context.journal_state(migration), written.error().answer_code());
}

}  // namespace desktop_core::import::txn::approve
