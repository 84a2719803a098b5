/*
 * Carries the outbox's document between memory and its file, with the blocking work done on a pool
 * and the shared state touched only under its lock. load_outbox_file must have made the file state
 * ready before start_write copies the document and spawns a write; finish_write then awaits that
 * write and records the result. Two numbers drive this: `change` rises with edits and `written`
 * holds the change the file has reached, so a write is due while `written` is lower. Once a
 * take-over is on disk, finish_write also deletes the root file it came from.
 */
#include "core/analytics/outbox/file.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::outbox {

namespace {

// Call it with the state lock held, after an edit the file has to receive. Without it start_write
// would see nothing to do.
void raise_change(OutboxState& state) { state.change = saturating_add(state.change, 1); }

// The parameters are taken by value because the coroutine runs on after start_write has returned,
// and the job then owns them.
asio::awaitable<WriteOutcome> run_write(rt::BlockingPool& pool, std::filesystem::path path, OutboxDocument document,
                                        FileJobCount count) {
  // The count ends with the job itself, before its awaiter goes on.
  auto job = [path = std::move(path), document = std::move(document), count = std::move(count)]() mutable {
    WriteOutcome outcome = write_with_cap_fallback(path, std::move(document));
    count.release();
    return outcome;
  };
  auto outcome = co_await rt::spawn_blocking(pool, std::move(job));
  // A job that did not end gives the default outcome, whose `written` is false, so it is handled
  // as a failed write.
  if (!outcome) co_return WriteOutcome{};
  co_return std::move(*outcome);
}

void log_problem(FileProblem problem) {
  switch (problem) {
    case FileProblem::none: break;
    case FileProblem::corrupt:
      VQ_WARN(kLogTarget, "analytics outbox: the outbox file is corrupt; the next write replaces it");
      break;
    case FileProblem::unreadable:
      VQ_WARN(kLogTarget, "analytics outbox: the outbox file cannot be read now; it is not written until it can");
      break;
  }
}

}  // namespace

// Once the state is ready further calls return at once, while an unreadable file is tried again on
// each call.
asio::awaitable<void> load_outbox_file(Outbox& outbox, OwnerContext& context) {
  if (!outbox.file()) {
    outbox.lock_state()->file_state = FileState::ready;
    co_return;
  }
  if (outbox.lock_state()->file_state == FileState::ready) co_return;

  auto read = [path = *outbox.file(), reader = outbox.reader()] { return read_outbox_document(path, *reader); };
  auto answer = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(read));
  // A read job that did not end is a read that failed.
  ReadOutcome outcome = answer ? std::move(*answer) : ReadOutcome{ReadOutcome::Kind::unreadable, {}, 0};

  std::optional<std::string> candidate;
  // The id is made before the lock is taken and used only if the loaded document has none. If
  // making it fails, root_id stays unset.
  if (outbox.is_root()) {
    if (auto id = util::ids::new_uuid_v4(outbox.random())) candidate = std::move(*id);
  }

  DroppedNames dropped;
  FileProblem problem = FileProblem::none;
  {
    StateLock state = outbox.lock_state();
    switch (outcome.kind) {
      case ReadOutcome::Kind::document:
        state->file_state = FileState::ready;
        if (merge_loaded_document(state->document, std::move(outcome.document), outcome.skipped, dropped)) {
          // The merged document differs from the file, so a write becomes due.
          raise_change(*state);
        } else {
          // Memory now equals the file: nothing is due, and every queued id counts as persisted.
          state->written = state->change;
          state->persisted_ids.clear();
          for (const QueuedItem& item : state->document.queue) state->persisted_ids.insert(item.id());
        }
        break;
      case ReadOutcome::Kind::corrupt:
        problem = FileProblem::corrupt;
        // A corrupt file is then treated like a missing one, and a write is due only if memory
        // holds items or drops.
        [[fallthrough]];
      case ReadOutcome::Kind::absent:
        state->file_state = FileState::ready;
        if (!state->document.queue.empty() || state->document.dropped_since_ack > 0) raise_change(*state);
        break;
      case ReadOutcome::Kind::unreadable:
        // The document in memory is untouched, and start_write refuses to run in this state, so
        // the file is not overwritten.
        state->file_state = FileState::unreadable;
        problem = FileProblem::unreadable;
        break;
    }
    // This has to follow the switch: setting `written` to `change` afterwards would hide the new
    // id from the next write.
    if (state->file_state == FileState::ready && outbox.is_root() && !state->document.root_id && candidate) {
      state->document.root_id = std::move(candidate);
      raise_change(*state);
    }
  }
  log_overflow(dropped);
  // Repeated reads with the same problem log it once. A read without one resets this, so a later
  // problem is logged again.
  if (problem != context.last_problem) {
    log_problem(problem);
    context.last_problem = problem;
  }
}

// Does nothing while the slot holds a write, so one slot never has two under way.
void start_write(Outbox& outbox, WriteSlot& slot) {
  if (slot || !outbox.file()) return;
  std::optional<OutboxDocument> copy;
  std::uint64_t change = 0;
  {
    StateLock state = outbox.lock_state();
    // With `written` at 4 and `change` at 6 a write starts, and it carries 6.
    if (state->file_state != FileState::ready || state->written >= state->change) return;
    // The copy and its number are taken under one lock, so edits made later have a higher number
    // and stay due.
    copy = state->document;
    change = state->change;
  }
  if (outbox.stopped()) return;
  FileJobCount count = outbox.count_file_job();
  std::vector<std::string> ids;
  ids.reserve(copy->queue.size());
  // The ids are collected before the copy is moved into the job, as finish_write needs them to
  // tell what reached the file.
  for (const QueuedItem& item : copy->queue) ids.push_back(item.id());
  auto write = run_write(*outbox.runtime().blocking, *outbox.file(), std::move(*copy), std::move(count));
  slot.emplace(WriteJob{rt::spawn(outbox.runtime().executor, std::move(write),
                                  {kLogTarget, "analytics outbox: the outbox file write panicked"}),
                        change, std::move(ids)});
}

asio::awaitable<void> finish_write(Outbox& outbox, OwnerContext& context) {
  if (!context.slot) start_write(outbox, context.slot);
  // Still no job after the attempt means that nothing is due or writing is not possible now.
  if (!context.slot) co_return;
  WriteJob job = std::move(*context.slot);
  context.slot.reset();
  auto joined = co_await job.job.join();
  WriteOutcome outcome = joined ? std::move(*joined) : WriteOutcome{};

  if (!outcome.written) {
    // `written` stays as it was, so the same changes remain due for a later write.
    outbox.lock_state()->last_write_failed = true;
    if (!context.write_warned) {
      VQ_WARN(kLogTarget, "analytics outbox: the outbox file was not written; delivery goes on");
      context.write_warned = true;
    }
    co_return;
  }

  DroppedNames dropped;
  std::optional<PendingRootRemoval> remove_root;
  {
    StateLock state = outbox.lock_state();
    // The maximum keeps the number from ever going back.
    state->written = std::max(state->written, job.change);
    // persisted_ids is rebuilt from the ids the job carried, less those its fallback dropped. The
    // live queue would be wrong here, since it may have changed during the write.
    const std::unordered_set<std::string> gone(outcome.dropped_ids.begin(), outcome.dropped_ids.end());
    state->persisted_ids.clear();
    for (std::string& id : job.ids) {
      if (!gone.contains(id)) state->persisted_ids.insert(std::move(id));
    }
    state->last_write_failed = false;
    OutboxDocument& document = state->document;
    // What the job cut from its copy is cut from the live document too; otherwise the next write
    // would carry it again and hit the cap once more.
    if (outcome.other_dropped) document.other.clear();
    if (outcome.reported_migration_dropped) document.reported_migration.reset();
    if (outcome.adopted_root_dropped) document.adopted_root.reset();
    for (const std::string& id : outcome.dropped_ids) {
      // An item delivered meanwhile is gone already and was not dropped.
      auto found = std::find_if(document.queue.begin(), document.queue.end(),
                                [&id](const QueuedItem& item) { return item.id() == id; });
      if (found == document.queue.end()) continue;
      QueuedItem item = std::move(*found);
      document.queue.erase(found);
      document.dropped_since_ack = raise_dropped(document.dropped_since_ack);
      document.forget_reported_event(item);
      dropped.push_back(item.event_type());
    }
    if (outcome.other_dropped || outcome.reported_migration_dropped || outcome.adopted_root_dropped ||
        !outcome.dropped_ids.empty()) {
      // These edits came after the job's copy was taken, so they need a number of their own.
      raise_change(*state);
    }
    // The root file may go only when a written copy includes the take-over. With the take-over at
    // change 7, a job that carried 6 leaves it for later and one that carried 7 releases it.
    if (state->pending_root_removal && job.change >= state->pending_root_removal->change) {
      remove_root = state->pending_root_removal;
    }
  }
  if (outcome.other_dropped) {
    VQ_WARN(kLogTarget, "analytics outbox: the outbox file was over the size cap; its unknown keys were dropped");
  }
  if (outcome.reported_migration_dropped || outcome.adopted_root_dropped) {
    VQ_WARN(kLogTarget, "analytics outbox: the outbox file was over the size cap; its markers were dropped");
  }
  log_overflow(dropped);

  if (!remove_root || outbox.stopped()) co_return;
  // A root write that landed after the take-over's read is not lost: a file that no longer reads as the take-over
  // left it stays, and so does the marker, so that the next start takes only what is new in it.
  auto remove = [removal = std::move(*remove_root), reader = outbox.reader(), count = outbox.count_file_job()]() mutable {
    bool removed = false;
    {
      // Held across both the comparison and the removal, so no write under the same lock can slip
      // in between.
      std::lock_guard guard(root_file_lock());
      std::error_code error;
      if (std::filesystem::symlink_status(removal.root_file, error).type() == std::filesystem::file_type::not_found) {
        // A file that is already gone counts as removed, so the marker can be cleared.
        removed = true;
      } else if (root_file_reads_as(removal.root_file, removal.expected, *reader)) {
        removed = std::filesystem::remove(removal.root_file, error) && !error;
      }
    }
    count.release();
    return removed;
  };
  auto removed = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(remove));
  const bool deleted = removed && *removed;
  {
    StateLock state = outbox.lock_state();
    // Cleared whatever the result, so this removal is tried once. The adopted_root marker goes
    // only after a deletion, and that edit makes another write due.
    state->pending_root_removal.reset();
    if (deleted) {
      state->document.adopted_root.reset();
      raise_change(*state);
    }
  }
  if (!deleted) {
    VQ_WARN(kLogTarget, "analytics outbox: the root file was not deleted; the next start takes only what is new in it");
  }
}

}  // namespace desktop_core::analytics::outbox
