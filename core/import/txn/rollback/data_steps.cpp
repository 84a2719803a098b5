/*
 * Removes what a migration put into the profile store and carries its journal to the end of the
 * rollback. continue_rollback runs remove_data unless the journal already records the removal,
 * then finishes unless an uninstall is awaited. In remove_data the pointers are cleared first,
 * then each generation loses its vault records and after them its directory. The removal is
 * recorded only after the last of these steps, so an interrupted run starts again from the first.
 */
#include "core/import/txn/rollback/data_steps.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/import/generation_writer.hpp"
#include "core/import/txn/take_back.hpp"
#include "core/store/generation.hpp"
#include "core/util/crash_point.hpp"

namespace desktop_core::import::txn::rollback {

namespace {

namespace gen = store::generation;
namespace gw = generation_writer;
using context::TxnContext;
using journal::GenerationId;
using journal::Journal;
using journal::MigrationId;
using journal::TxnState;

// The pointers, the generations and their records; recorded by mark_data_removed.
std::expected<void, TxnError> remove_data(TxnContext& context, const MigrationId& migration, const Journal& journal) {
  std::vector<GenerationId> generations;
  std::optional<GenerationId> pending;
  if (journal.pending) {
    pending = journal.pending->generation;
    generations.push_back(*pending);
  }
  if (journal.committed) generations.push_back(journal.committed->generation);
  generations.insert(generations.end(), journal.abandoned.begin(), journal.abandoned.end());
  // Judged once, before anything moves. Without a pending attempt the value is not consulted,
  // since is_pending is then false for each generation.
  const gw::GenerationOwner pending_owner =
      pending ? gw::classify_generation_dir(context.data_root(), *pending, migration) : gw::GenerationOwner::absent;

  const std::optional<GenerationId> copy = context.current_copy();
  if (copy && std::find(generations.begin(), generations.end(), *copy) != generations.end()) {
    // An unusable "current" names no generation for the loop below to match, so it is reset here.
    // This comes before the copy is cleared: the copy is what leads into this branch, and a run
    // repeated after the clearing would skip the reset.
    if (gen::read_current(context.data_root()).kind == gen::CurrentState::Kind::Unusable) {
      if (auto reset = context.reset_current(); !reset) return std::unexpected(TxnError::file(reset.error()));
    }
    if (auto cleared = context.write_current_copy(std::nullopt); !cleared) return cleared;
  }
  for (const GenerationId& generation : generations) {
    if (auto cleared = context.clear_current_if(generation); !cleared) {
      return std::unexpected(TxnError::file(cleared.error()));
    }
  }

  auto trash = take_back::trash_dir(context, migration);
  if (!trash) return std::unexpected(trash.error());
  // An interrupted run may have left directories in trash; they go before new ones are moved in.
  if (auto emptied = take_back::empty_working_dirs(context, migration); !emptied) return emptied;
  VQ_CRASH_POINT("rollback.emptied");
  for (const GenerationId& generation : generations) {
    const bool is_pending = pending == generation;
    // Another's directory at the attempt's name keeps its data and its records.
    if (is_pending && pending_owner == gw::GenerationOwner::foreign) continue;
    if (auto deleted = take_back::delete_imported_records(context, generation); !deleted) return deleted;
    VQ_CRASH_POINT("rollback.records_deleted");
    // The attempt's directory may be absent, for instance because an earlier run had already moved
    // it; then only the records are deleted.
    if (is_pending && pending_owner != gw::GenerationOwner::own) continue;
    if (auto moved = take_back::move_to_trash(context, generation, *trash); !moved) return moved;
    VQ_CRASH_POINT("rollback.moved");
  }
  // The moves only took the directories out of the store; this second emptying deletes their
  // contents.
  if (auto emptied = take_back::empty_working_dirs(context, migration); !emptied) return emptied;
  VQ_CRASH_POINT("rollback.emptied");
  if (auto pruned = take_back::prune_gen(context); !pruned) return pruned;
  VQ_CRASH_POINT("rollback.gen_pruned");

  const std::uint64_t now = context.env().clock();
  return take_back::store_transition(context, migration, [&](const Journal& j) { return j.mark_data_removed(now); });
}

}  // namespace

std::expected<void, TxnError> continue_rollback(TxnContext& context, const MigrationId& migration) {
  const std::optional<Journal> journal = context.find_journal(migration);
  if (!journal || journal->state != TxnState::rolling_back || !journal->rollback) return {};
  const bool awaited = journal->rollback->awaits_bridge_uninstall;
  // Once the removal is recorded, a repeated call on a waiting rollback touches neither files nor
  // vault.
  if (!journal->rollback->data_removed) {
    if (auto removed = remove_data(context, migration, *journal); !removed) return removed;
  }
  // The older build's uninstall is still to come: this program takes the rollback over later.
  if (awaited) return {};
  const std::uint64_t now = context.env().clock();
  // store_transition reads the journal again, so finish_rollback builds on the one that
  // mark_data_removed stored and not on the older copy held here.
  return take_back::store_transition(context, migration, [&](const Journal& j) { return j.finish_rollback(now); });
}

}  // namespace desktop_core::import::txn::rollback
