/*
 * Brings each listed import back to a settled state after an interruption. recover_all lets a
 * journal's state choose between finishing an attempt, taking it back, checking a store and
 * continuing a rollback; a second pass then empties working directories and deletes abandoned
 * generations. The passes must run in this order, because a commit made in the first turns the
 * replaced generation into an abandoned one that the second can remove. Damage is gathered in two
 * sets handed to the context, where later stages ask for it, while errors of the first pass go
 * into the report.
 */
#include "core/import/txn/recover.hpp"

#include <expected>
#include <vector>

#include "core/import/generation_writer.hpp"
#include "core/import/journal/activated_store.hpp"
#include "core/import/txn/rollback/data_steps.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/log/log.hpp"

namespace desktop_core::import::txn::recover {

namespace {

namespace gw = generation_writer;
using context::TxnContext;
using context::UndoOutcome;
using journal::GenerationId;
using journal::Journal;
using journal::kLogTarget;
using journal::MigrationId;
using journal::TxnState;

// An attempt that a crash cut: committed when the store already selects it and it is whole (the process died
// after the commit point), else taken back with the pointers put right first. A kept attempt joins `kept`.
std::expected<void, TxnError> recover_attempt(TxnContext& context, const MigrationId& migration,
                                              const Journal& journal, std::set<MigrationId>& kept) {
  const GenerationId attempt = journal.pending->generation;
  if (take_back::store_selects(context, attempt)) {
    if (gw::generation_intact(context.data_root(), attempt, journal.pending->files, migration)) {
      // The copy may lag behind when the process died before it was written. clean_abandoned
      // deletes nothing while the two pointers disagree, so the copy is brought in line before the
      // commit is recorded.
      if (context.current_copy() != attempt) {
        if (auto copied = context.write_current_copy(attempt); !copied) return copied;
      }
      const Journal::Result committed = context.commit_journal(journal);
      if (!committed) return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
      // The generation this commit replaced is now abandoned: the second pass removes it.
      return context.store_journal(*committed);
    }
    // Selected but not whole: the attempt cannot be kept. With no earlier commit there is nothing
    // to fall back to, so the pointers that name the attempt are cleared; otherwise "current" goes
    // back to the committed generation, and the undo below brings the copy in line.
    if (!journal.committed) {
      if (context.current_copy() == attempt) {
        if (auto cleared = context.write_current_copy(std::nullopt); !cleared) return cleared;
      }
      if (auto removed = context.clear_current_if(attempt); !removed) {
        return std::unexpected(TxnError::file(removed.error()));
      }
    } else if (auto written = context.write_current(journal.committed->generation); !written) {
      return written;
    }
  }
  auto undone = context.undo_pending_attempt(migration);
  if (!undone) return std::unexpected(undone.error());
  // The undo returns before its journal transition when it keeps an attempt, so the attempt stays
  // pending and the next recovery tries it again.
  if (*undone == UndoOutcome::kept) kept.insert(migration);
  return {};
}

// A committed or approved store holds while the store selects its generation and that generation is whole.
bool committed_store_holds(const TxnContext& context, const MigrationId& migration,
                           const journal::CommittedRecord& committed) {
  // A generation that the store does not select counts as damage without a look at its files.
  return take_back::store_selects(context, committed.generation) &&
         gw::generation_intact(context.data_root(), committed.generation, committed.files, migration);
}

// An activated store holds while the store selects its generation and that generation's configuration reads.
bool activated_store_holds(const TxnContext& context, const journal::CommittedRecord& committed) {
  // Unlike the check above, the file list recorded at the commit is not compared, so a file that
  // changed since then is not damage by itself.
  return take_back::store_selects(context, committed.generation) &&
         journal::check_activated_store(context.data_root(), committed.generation);
}

}  // namespace

RecoveryReport recover_all(TxnContext& context) {
  log::Span span(log::Level::INFO, kLogTarget, "recover_all");
  std::vector<MigrationId> migrations;
  // The ids are copied because the steps below store journals through the context, which could
  // change the listing while it is being walked.
  for (const auto& entry : context.listing().journals) migrations.push_back(entry.first);

  std::set<MigrationId> committed_damaged;
  std::set<MigrationId> activated_damaged;
  std::optional<TxnError> first_error;
  for (const MigrationId& migration : migrations) {
    const std::optional<Journal> journal = context.find_journal(migration);
    if (!journal) continue;
    // A default-built expected<void> holds success, so a case that runs no step that can fail
    // passes the check after the switch.
    std::expected<void, TxnError> step;
    switch (journal->state.code()) {
      case TxnState::prepared:
        if (journal->pending) {
          step = recover_attempt(context, migration, *journal, committed_damaged);
          break;
        }
        // Prepared without a pending attempt leaves nothing to finish or undo; what an earlier
        // commit left is still checked.
        [[fallthrough]];
      case TxnState::committed:
      case TxnState::handoff_approved:
        if (journal->committed && !committed_store_holds(context, migration, *journal->committed)) {
          committed_damaged.insert(migration);
        }
        break;
      case TxnState::activated:
        if (journal->committed && !activated_store_holds(context, *journal->committed)) {
          activated_damaged.insert(migration);
        }
        break;
      // A rollback that has removed its data and awaits the uninstall comes back from this call
      // unchanged and with success.
      case TxnState::rolling_back: step = rollback::continue_rollback(context, migration); break;
      case TxnState::reserved:
      case TxnState::rolled_back: break;
    }
    if (!step) {
      const std::string error = step.error().display();
      VQ_WARN(kLogTarget, "import recovery left a step for the next operation", {"error", error});
      // If the second and the fourth of five migrations fail, both are logged and the report
      // carries the error of the second.
      if (!first_error) first_error = step.error();
    }
  }

  // Failures in this pass are logged but do not reach first_error, so a leftover directory does
  // not make the report failed.
  for (const MigrationId& migration : migrations) {
    if (auto emptied = take_back::empty_working_dirs(context, migration); !emptied) {
      const std::string error = emptied.error().display();
      VQ_WARN(kLogTarget, "import working directories not emptied", {"error", error});
    }
    if (auto cleaned = take_back::clean_abandoned(context, migration); !cleaned) {
      const std::string error = cleaned.error().display();
      VQ_WARN(kLogTarget, "abandoned generations not cleaned yet", {"error", error});
    }
  }

  // Has to come before the moves below, which would leave nothing dependable in the two sets to
  // hand over.
  context.set_store_damaged(committed_damaged, activated_damaged);
  RecoveryReport report;
  if (first_error) {
    report.failed = true;
    report.error = first_error;
  } else {
    report.committed_damaged = std::move(committed_damaged);
    report.activated_damaged = std::move(activated_damaged);
  }
  return report;
}

}  // namespace desktop_core::import::txn::recover
