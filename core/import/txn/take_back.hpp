#pragma once

// Taking an import attempt back, and removing the generations that a later commit replaced: the steps that make
// every import transaction safe to interrupt. The final import, the recovery and the rollback all use them.
//
// Every step can be repeated: one that finds its work done passes (an absent vault record is deleted, a gone
// generation is nothing to move, a missing working directory is empty), and the journal is written last, so a
// journal that still names an attempt or an abandoned generation means that the work is to be done again.
//
// Blocking file and vault work inside the caller's context, under the migration lock it holds. Log target
// "import".

#include <expected>
#include <filesystem>
#include <functional>

#include "core/import/journal/dir/chain.hpp"
#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/error.hpp"
#include "core/import/txn/stage_result.hpp"

namespace desktop_core::import::txn::take_back {

// Logs WARN "import attempt failed before its commit; taking it back" with the failure in "error", undoes the
// pending attempt (WARN "attempt not taken back; the next operation does" with the undo's error when it fails,
// WARN "attempt kept: a foreign directory stands at its name" when it keeps the attempt) and answers refused
// with the failure's answer code and the journal's state as read from disk afterwards.
StageResult take_back_attempt(context::TxnContext& context, const journal::MigrationId& migration,
                              const TxnError& failure);

// Removes the journal's abandoned generations one by one (their vault records, then the directory through
// "trash", then forget_abandoned), but only while the store resolves to the committed generation and "current"
// and "currentCopy" both name it; otherwise, and for a journal that is not committed, approved or activated,
// does nothing.
std::expected<void, TxnError> clean_abandoned(context::TxnContext& context, const journal::MigrationId& migration);

// migration/<migration>/trash, created when missing.
std::expected<std::filesystem::path, TxnError> trash_dir(const context::TxnContext& context,
                                                         const journal::MigrationId& migration);

// Empties migration/<migration>/stage and then .../trash; a missing one is empty.
std::expected<void, TxnError> empty_working_dirs(const context::TxnContext& context,
                                                 const journal::MigrationId& migration);

// ---- Steps shared with the rollback and the recovery ----

// The generation store resolves to this generation.
bool store_selects(const context::TxnContext& context, const journal::GenerationId& generation);

// Finds the migration's journal afresh (none: damaged), applies the transition (refused: unsupported) and stores
// the result: the last step of every undo, cleaning and rollback step.
std::expected<void, TxnError> store_transition(
    context::TxnContext& context, const journal::MigrationId& migration,
    const std::function<journal::Journal::Result(const journal::Journal&)>& transition);

// A chain helper's failure: chain_not_real for not_real, file with the I/O kind otherwise.
TxnError dir_error(journal::dir::DirStatus status);

// Opens the vault for the generation and deletes its imported records (an absent record counts as deleted):
// kind vault with the vault's error.
std::expected<void, TxnError> delete_imported_records(const context::TxnContext& context,
                                                      const journal::GenerationId& generation);

// Moves gen/<generation> into the trash directory; a generation that is gone is nothing to move. Kind file.
std::expected<void, TxnError> move_to_trash(const context::TxnContext& context, const journal::GenerationId& generation,
                                            const std::filesystem::path& trash);

// Removes "gen" when it is empty. Kind file.
std::expected<void, TxnError> prune_gen(const context::TxnContext& context);

}  // namespace desktop_core::import::txn::take_back
