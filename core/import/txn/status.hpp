#pragma once

// The stage "status": where a migration stands, after recovery. Writes nothing itself (the recovery it runs
// first may).
//
// Blocking; runs under the migration lock that the context holds. Log target "import".

#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/stage_result.hpp"

namespace desktop_core::import::txn::status {

// Inside the span "status": recovery first (its failure is logged WARN "import recovery left a step for the next
// operation" and the stage goes on), then the journal on disk: damaged journal_damaged with the state unset,
// absent ok with none, else store_damaged when the migration is in a store-damaged set, ok with its state
// otherwise.
StageResult status(context::TxnContext& context, const journal::MigrationId& migration);

}  // namespace desktop_core::import::txn::status
