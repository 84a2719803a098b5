#pragma once

// The stage "approve": the older build confirms that the hand-over to this program may stand. The approval is
// recorded in the migration's journal (handoff-approved) once recovery ran and the committed generation is still
// the current and intact one. It is the only writer of that state.
//
// Blocking; runs under the migration lock that the context holds. Log target "import".

#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/stage_result.hpp"

namespace desktop_core::import::txn::approve {

// Inside the span "approve": recovery first (its failure is logged WARN "import recovery left a step for the
// next operation" and the stage goes on), then the journal read from disk: absent wrong_state with none, damaged
// journal_damaged with unset; a store-damaged migration store_damaged; reserved, prepared, rolling-back and
// rolled-back wrong_state; handoff-approved and activated ok without a write; committed approved unless its
// generation is not the selected, intact one (store_damaged) or another journal is live (already_initialized).
// A failed write logs WARN "approval not recorded" and answers its error's code with the state on disk.
StageResult approve(context::TxnContext& context, const journal::MigrationId& migration);

}  // namespace desktop_core::import::txn::approve
