#pragma once

// The stages that take a migration back out of the profile store: "rollback" for a migration that is not
// approved yet, "revoke" for one that is approved (handoff-approved) but not in use. Both record the rollback's
// start in the journal and then run the data steps (data_steps.hpp), which remove every generation of the
// migration, their imported vault records and the pointers that name them. A rollback by the older build may stop
// once the data is gone and wait for that build's uninstall; this program then finishes it (the actor zelmo).
//
// Blocking; runs under the migration lock that the context holds, for the whole stage. Log target "import".

#include <cstdint>

#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/rollback/data_steps.hpp"
#include "core/import/txn/rollback/rollback_by.hpp"
#include "core/import/txn/stage_result.hpp"

namespace desktop_core::import::txn::rollback {

enum class RollbackMode : std::uint8_t { rollback, revoke };

// run_rollback in mode revoke with the actor bridge, inside the span "revoke".
StageResult revoke(context::TxnContext& context, const journal::MigrationId& migration);
// run_rollback in mode rollback with the actor, inside the span "rollback": the import mode passes bridge, the
// start-up decision zelmo.
StageResult rollback(context::TxnContext& context, const journal::MigrationId& migration, RollbackBy actor);

// Recovery first (its failure is logged WARN "import recovery left a step for the next operation" and the stage
// goes on); then the journal on disk: damaged journal_damaged with the state unset, absent wrong_state with none.
// Rollback starts from reserved, prepared and committed, revoke from handoff-approved; the other of the two, and
// both for activated, refuse wrong_state; rolling-back is continued and rolled-back answered at once. The start
// records rolling-back with the actor, awaiting the older build's uninstall only for the actor bridge on a win32
// journal whose receipt has an installer attempt and found this program not installed before it (WARN "rollback
// not started" when that write fails). The data steps follow; the actor zelmo then takes over a rollback that
// awaits the uninstall and runs the data steps once more (WARN "rollback left a step for the next operation" when
// any of this fails). The answer is ok with the journal's state: rolled-back, or rolling-back while the uninstall
// is awaited. Every failure of its own steps answers journal_damaged (kind damaged) or io_error (any other kind),
// with the state read from disk afterwards.
StageResult run_rollback(context::TxnContext& context, const journal::MigrationId& migration, RollbackBy actor,
                         RollbackMode mode);

}  // namespace desktop_core::import::txn::rollback
