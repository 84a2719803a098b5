#pragma once

// The data steps of a rollback (or revoke) that is under way: everything the migration put into the profile store
// goes, and the journal records the data removal and then the rollback's end. The rollback and revoke stages run
// them after they recorded the rollback's start, and every recovery runs them again for a rollback that an
// interruption left half done, so each step can be repeated.
//
// Blocking file and vault work inside the caller's context, under the migration lock it holds. Log target
// "import" (the callers log the failure).

#include <expected>

#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/error.hpp"

namespace desktop_core::import::txn::rollback {

// Without a journal, outside rolling-back or without a rollback record: nothing. Otherwise, unless the data is
// already removed: the pointers that name the pending, the committed or an abandoned generation are cleared, the
// working directories emptied, each of those generations' vault records deleted and its directory moved out
// through "trash" (a foreign directory at the pending attempt's name is left with its records), "gen" pruned when
// empty, and mark_data_removed recorded. Then finish_rollback, unless the rollback awaits the older build's
// uninstall. The first failing step ends the steps with its error; what it did before stays done.
std::expected<void, TxnError> continue_rollback(context::TxnContext& context, const journal::MigrationId& migration);

}  // namespace desktop_core::import::txn::rollback
