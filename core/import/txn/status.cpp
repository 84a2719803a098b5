/*
 * Answers where a migration stands once recovery has run. Recovery comes first because it may
 * change the journal and fills the store-damaged sets that are asked at the end; if it fails, the
 * answer is still given from what the disk and those sets show.
 */
#include "core/import/txn/status.hpp"

#include <string>

#include "core/import/journal/dir/journal_file.hpp"
#include "core/import/txn/recover.hpp"
#include "core/log/log.hpp"

namespace desktop_core::import::txn::status {

StageResult status(context::TxnContext& context, const journal::MigrationId& migration) {
  log::Span span(log::Level::INFO, journal::kLogTarget, "status");
  const recover::RecoveryReport report = recover::recover_all(context);
  if (report.failed) {
    const std::string error = report.error->display();
    VQ_WARN(journal::kLogTarget, "import recovery left a step for the next operation", {"error", error});
  }
  const journal::dir::JournalRead read =
      journal::dir::read_journal(context.data_root(), migration, context.env().platform);
  switch (read.kind()) {
    case journal::dir::JournalRead::Kind::damaged:
      return StageResult::refused(StageState::unset(), cli::AnswerCode::journal_damaged);
    // Having no journal is a valid answer here, whereas run_rollback refuses it as wrong_state.
    case journal::dir::JournalRead::Kind::absent: return StageResult::ok(StageState::none());
    case journal::dir::JournalRead::Kind::present: break;
  }
  const journal::TxnState state = read.journal()->state;
  // Asked last, so a damaged store is still reported together with its journal state.
  if (context.is_store_damaged(migration)) return StageResult::refused(state, cli::AnswerCode::store_damaged);
  return StageResult::ok(state);
}

}  // namespace desktop_core::import::txn::status
