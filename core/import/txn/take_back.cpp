/*
 * Takes generations out of the store for recovery, failed attempts and rollbacks.
 * undo_pending_attempt reverses the attempt a journal lists as pending, and clean_abandoned
 * deletes the generations that a commit replaced; both delete the imported vault records, move the
 * directory to trash and empty it. The undo puts the pointers right before it removes anything,
 * while the cleaning goes ahead only when they already agree. The journal changes after the
 * removal it records, so an interrupted run finds its work still listed and repeats it.
 */
#include "core/import/txn/take_back.hpp"

#include <vector>

#include "core/import/generation_writer.hpp"
#include "core/log/log.hpp"
#include "core/store/generation.hpp"
#include "core/store/import_records.hpp"
#include "core/util/crash_point.hpp"

namespace desktop_core::import::txn {

namespace {

namespace fs = std::filesystem;
namespace gen = store::generation;
namespace gw = generation_writer;
namespace dir = journal::dir;
using context::TxnContext;
using context::UndoOutcome;
using journal::GenerationId;
using journal::Journal;
using journal::kLogTarget;
using journal::MigrationId;
using journal::TxnState;

// "current" reads as exactly this generation; an unreadable pointer names nothing.
bool current_names(const fs::path& data_root, const GenerationId& generation) {
  const gen::CurrentState pointer = gen::read_current(data_root);
  return pointer.kind == gen::CurrentState::Kind::Current && pointer.id == generation.text();
}

// The undo's pointers: none of them may name the attempt once it is moved, and with a committed generation the
// store must select that one again.
std::expected<void, TxnError> put_pointers_back(TxnContext& context, const GenerationId& attempt,
                                                const std::optional<GenerationId>& committed, bool current_is_attempt) {
  // Nothing was committed, so there is no generation to return to: each pointer is cleared if it
  // names the attempt and left alone if it names something else.
  if (!committed) {
    if (context.current_copy() == attempt) {
      if (auto cleared = context.write_current_copy(std::nullopt); !cleared) return cleared;
    }
    if (current_is_attempt) {
      if (auto removed = context.clear_current_if(attempt); !removed) {
        return std::unexpected(TxnError::file(removed.error()));
      }
    }
    return {};
  }
  // With committed g1, attempt g2 and both pointers on g2, "current" is rewritten to g1, the store
  // then selects g1, and the copy is set to g1 as well.
  if (current_is_attempt) {
    if (auto written = context.write_current(*committed); !written) return written;
  }
  // The copy follows only when the store really resolves to the committed generation. Otherwise a
  // copy that names the attempt is cleared and not pointed at a generation the store does not
  // select.
  if (take_back::store_selects(context, *committed)) {
    if (context.current_copy() != committed) return context.write_current_copy(committed);
  } else if (context.current_copy() == attempt) {
    return context.write_current_copy(std::nullopt);
  }
  return {};
}

// The store resolves to the committed generation, and "current" and "currentCopy" hold one and the same id.
bool pointers_agree(const TxnContext& context, const GenerationId& committed) {
  // The store's choice alone would not show whether "current" and the copy hold the same id, so
  // each is compared too; a missing copy counts as disagreement.
  if (!take_back::store_selects(context, committed)) return false;
  const gen::CurrentState pointer = gen::read_current(context.data_root());
  const std::optional<GenerationId> copy = context.current_copy();
  return pointer.kind == gen::CurrentState::Kind::Current && copy && pointer.id == copy->text();
}

}  // namespace

namespace take_back {

bool store_selects(const TxnContext& context, const GenerationId& generation) {
  const gen::GenerationChoice choice = context.generation_store();
  return choice.kind == gen::GenerationChoice::Kind::Use && choice.id == generation.text();
}

// The transition receives the journal as it is now, so a caller that holds an older copy does not
// write it back over later changes. A missing journal gives damaged and a refused transition
// unsupported; in both cases nothing is stored.
std::expected<void, TxnError> store_transition(TxnContext& context, const MigrationId& migration,
                                               const std::function<Journal::Result(const Journal&)>& transition) {
  const std::optional<Journal> found = context.find_journal(migration);
  if (!found) return std::unexpected(TxnError::of(TxnError::Kind::damaged));
  const Journal::Result next = transition(*found);
  if (!next) return std::unexpected(TxnError::of(TxnError::Kind::unsupported));
  return context.store_journal(*next);
}

TxnError dir_error(dir::DirStatus status) {
  // A path that is not a real directory keeps an error kind of its own; the other statuses become
  // file errors that carry their io kind.
  if (status.kind() == dir::DirStatus::Kind::not_real) return TxnError::of(TxnError::Kind::chain_not_real);
  return TxnError::file(status.io_kind());
}

// The vault is opened under the generation's own id, which also picks the records to delete.
// Callers run this before the move, so when the vault fails the directory stays where it is and
// the generation stays in the journal for another run.
std::expected<void, TxnError> delete_imported_records(const TxnContext& context, const GenerationId& generation) {
  auto vault = context.open_vault(generation.text());
  if (!vault) return std::unexpected(TxnError::vault(vault.error()));
  if (auto deleted = store::import_records::on_imported_targets(*vault, vault->service(), generation.text());
      !deleted) {
    return std::unexpected(TxnError::vault(deleted.error().kind));
  }
  return {};
}

std::expected<void, TxnError> move_to_trash(const TxnContext& context, const GenerationId& generation,
                                            const fs::path& trash) {
  // This only takes the directory out of the store; its contents are deleted when the caller
  // empties trash.
  if (auto moved = gen::move_generation_out(context.data_root(), generation.text(), trash); !moved) {
    return std::unexpected(TxnError::file(moved.error().kind()));
  }
  return {};
}

std::expected<void, TxnError> prune_gen(const TxnContext& context) {
  if (auto pruned = gen::remove_empty_gen_dir(context.data_root()); !pruned) {
    return std::unexpected(TxnError::file(pruned.error().kind()));
  }
  return {};
}

std::expected<fs::path, TxnError> trash_dir(const TxnContext& context, const MigrationId& migration) {
  // Creates the parts of the chain that are missing, so the caller can move into the directory at
  // once.
  auto trash = dir::create_dir_chain(context.data_root(), {dir::kMigrationDir, migration.text(), dir::kTrashDir});
  if (!trash) return std::unexpected(dir_error(trash.error()));
  return std::move(*trash);
}

std::expected<void, TxnError> empty_working_dirs(const TxnContext& context, const MigrationId& migration) {
  for (const std::string_view name : {dir::kStageDir, dir::kTrashDir}) {
    // The path is checked and not created, so emptying makes no directories for a migration that
    // has none; one that is missing counts as empty.
    auto path = dir::checked_dir_path(context.data_root(), {dir::kMigrationDir, migration.text(), name});
    if (!path) {
      if (path.error() == dir::DirStatus::io(util::io::ErrorKind::NotFound)) continue;
      return std::unexpected(dir_error(path.error()));
    }
    if (auto emptied = dir::empty_real_dir(*path); !emptied) return std::unexpected(dir_error(emptied.error()));
  }
  return {};
}

StageResult take_back_attempt(TxnContext& context, const MigrationId& migration, const TxnError& failure) {
  const std::string failure_text = failure.display();
  VQ_WARN(kLogTarget, "import attempt failed before its commit; taking it back", {"error", failure_text});
  const auto undone = context.undo_pending_attempt(migration);
  if (!undone) {
    const std::string error = undone.error().display();
    VQ_WARN(kLogTarget, "attempt not taken back; the next operation does", {"error", error});
  } else if (*undone == UndoOutcome::kept) {
    VQ_WARN(kLogTarget, "attempt kept: a foreign directory stands at its name");
  }
  // The answer carries the failure that stopped the attempt, while trouble in the undo is only
  // logged. The state is read after the undo and so shows what it achieved.
  return StageResult::refused(context.journal_state(migration), failure.answer_code());
}

std::expected<void, TxnError> clean_abandoned(TxnContext& context, const MigrationId& migration) {
  const std::optional<Journal> journal = context.find_journal(migration);
  if (!journal || !journal->committed || journal->abandoned.empty()) return {};
  const TxnState state = journal->state;
  // In rolling_back the abandoned generations are removed by the rollback's own data steps, and in
  // prepared an attempt may still be open.
  if (state != TxnState::committed && state != TxnState::handoff_approved && state != TxnState::activated) return {};
  const GenerationId committed = journal->committed->generation;
  // While the pointers disagree, which generation is in use is not settled: nothing may go.
  if (!pointers_agree(context, committed)) return {};

  auto trash = trash_dir(context, migration);
  if (!trash) return std::unexpected(trash.error());
  // Leftovers of an interrupted run are deleted before the first directory is moved in.
  if (auto emptied = dir::empty_real_dir(*trash); !emptied) return std::unexpected(dir_error(emptied.error()));
  VQ_CRASH_POINT("clean.trash_emptied");

  const std::vector<GenerationId> abandoned = journal->abandoned;
  for (const GenerationId& generation : abandoned) {
    // An id that is listed as abandoned but is also the committed one is in use, so it is skipped
    // and stays on the list.
    if (generation == committed) continue;
    if (auto deleted = take_back::delete_imported_records(context, generation); !deleted) return deleted;
    VQ_CRASH_POINT("clean.records_deleted");
    if (auto moved = move_to_trash(context, generation, *trash); !moved) return moved;
    VQ_CRASH_POINT("clean.moved");
    if (auto emptied = dir::empty_real_dir(*trash); !emptied) return std::unexpected(dir_error(emptied.error()));
    VQ_CRASH_POINT("clean.trash_emptied");
    const std::uint64_t now = context.env().clock();
    auto forget = [&](const Journal& j) { return j.forget_abandoned(generation, now); };
    // Each generation is forgotten only after its data is gone. With g1 and g2 listed, a crash
    // before this line makes the next run take g1 again, and a crash after it leaves only g2.
    if (auto forgotten = store_transition(context, migration, forget); !forgotten) return forgotten;
  }
  return {};
}

}  // namespace take_back

namespace context {

std::expected<UndoOutcome, TxnError> TxnContext::undo_pending_attempt(const MigrationId& migration) {
  const std::optional<Journal> journal = find_journal(migration);
  if (!journal) return std::unexpected(TxnError::of(TxnError::Kind::damaged));
  // With nothing pending the undo counts as done, so calling it again after a success does no
  // harm.
  if (!journal->pending) return UndoOutcome::undone;
  const GenerationId attempt = journal->pending->generation;
  std::optional<GenerationId> committed;
  if (journal->committed) committed = journal->committed->generation;

  // Both facts are taken before anything changes: the owner decides later whether records and
  // directory may go, and current_is_attempt tells the pointer step what to rewrite.
  const gw::GenerationOwner owner = gw::classify_generation_dir(data_root(), attempt, migration);
  const bool current_is_attempt = current_names(data_root(), attempt);
  // Pointers first: the store never selects a generation that is being moved.
  if (auto put = put_pointers_back(*this, attempt, committed, current_is_attempt); !put) {
    return std::unexpected(put.error());
  }
  if (owner == gw::GenerationOwner::foreign) {
    VQ_WARN(kLogTarget, "a foreign directory stands at the attempt's name; its data is left alone");
    // Leaves before the transition at the end, so the attempt stays pending in the journal
    // although the pointers no longer name it.
    return UndoOutcome::kept;
  }

  if (auto deleted = take_back::delete_imported_records(*this, attempt); !deleted) {
    return std::unexpected(deleted.error());
  }
  VQ_CRASH_POINT("undo.records_deleted");
  // After a crash between the move and the journal write the directory is absent; the repeated
  // undo then skips the move and goes on to empty trash.
  if (owner == gw::GenerationOwner::own) {
    auto trash = take_back::trash_dir(*this, migration);
    if (!trash) return std::unexpected(trash.error());
    if (auto moved = take_back::move_to_trash(*this, attempt, *trash); !moved) return std::unexpected(moved.error());
    VQ_CRASH_POINT("undo.moved");
  }
  // Deletes the attempt just moved to trash together with what it left in the stage directory.
  if (auto emptied = take_back::empty_working_dirs(*this, migration); !emptied) {
    return std::unexpected(emptied.error());
  }
  VQ_CRASH_POINT("undo.emptied");
  if (auto pruned = take_back::prune_gen(*this); !pruned) return std::unexpected(pruned.error());
  VQ_CRASH_POINT("undo.gen_pruned");

  const std::uint64_t now = env().clock();
  auto back = [&](const Journal& j) { return j.take_back(now); };
  // Dropping the attempt from the journal comes last: if an earlier step fails, it is still
  // pending and the next recovery starts the undo again.
  if (auto taken = take_back::store_transition(*this, migration, back); !taken) {
    return std::unexpected(taken.error());
  }
  return UndoOutcome::undone;
}

}  // namespace context

}  // namespace desktop_core::import::txn
