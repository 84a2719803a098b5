#pragma once

// Recovery: the first step of every import transaction and of every normal start. Inside the open context it
// walks every journal, finishes or undoes what an interrupted transaction left, checks that the committed,
// approved and activated migrations still have their generation, empties the working directories and removes
// the generations that a commit replaced.
//
// Blocking; runs under the migration lock that the context holds, on the thread that owns the context. Log
// target "import".

#include <optional>
#include <set>

#include "core/import/journal/ids.hpp"
#include "core/import/txn/context.hpp"
#include "core/import/txn/error.hpp"

namespace desktop_core::import::txn::recover {

struct RecoveryReport {
  // Some step of the journal pass failed and is left for a later run; error is the first such failure.
  bool failed = false;
  std::optional<TxnError> error;
  // Only when not failed: the migrations whose committed (or approved) store is damaged, with those whose
  // attempt was kept for a foreign directory at its name (set A), and those whose activated store is damaged
  // (set B).
  std::set<journal::MigrationId> committed_damaged;
  std::set<journal::MigrationId> activated_damaged;
};

// Two passes, in listing order, over a copy of the listing's migration ids, inside the span "recover_all":
// first each journal by its state (an interrupted attempt committed when its generation is current and intact,
// else taken back; a committed, approved or activated store checked; a rollback continued), then the working
// directories emptied and the abandoned generations cleaned. A failing step is logged and the next migration is
// handled all the same. The context's store-damaged sets are replaced by the two sets built, whether the run
// failed or not.
RecoveryReport recover_all(context::TxnContext& context);

}  // namespace desktop_core::import::txn::recover
