/*
 * Merges two leftovers into the outbox's document, one attempt per owner start: first the
 * migration's events from the start source, then the queue of the root file. Both paths do their
 * file work on the blocking pool without the state lock, then merge under a single hold of it,
 * skipping what is already queued, trimming the overflow and raising `change`. Markers kept in the
 * document, `reported_migration` and `adopted_root`, let a later start recognise what an earlier
 * one took over.
 */
#include "core/analytics/outbox/take_over.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/analytics/fields.hpp"
#include "core/analytics/outbox/start_source.hpp"
#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::outbox {

namespace {

namespace af = store::atomic_file;

// 36 bytes, hyphens at 8, 13, 18 and 23, 0-9 or a-f elsewhere: the migration id's shape, whatever its version.
bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One event of the intake with its new item id; the activation event is the first of the list.
struct Prepared {
  HealthItem item;
  // A flag rather than the position, because an activation that fails the contract check never
  // reaches the prepared list, whose first entry is then a report.
  bool activation = false;
};

// The start intake: the migration's events not queued before, recorded in the reportedMigration marker.
// `source` is held by the caller, which awaits this to its end.
asio::awaitable<void> take_intake(Outbox& outbox, const std::shared_ptr<const StartSource>& source) {
  const std::string migration_id(source->migration_id());
  if (!is_uuid_shape(migration_id)) {
    VQ_WARN(kLogTarget, "analytics outbox: the migration of the start intake has no valid id");
    co_return;
  }
  {
    // An intake completed earlier ends here, before the bridge state is read. A marker without
    // `reports_adopted` goes on, so the reports are asked for again. The scope frees the lock
    // before the co_await below.
    StateLock state = outbox.lock_state();
    const std::optional<ReportedMigration>& marker = state->document.reported_migration;
    if (marker && marker->migration_id == migration_id && marker->reports_adopted) co_return;
  }
  std::optional<DesktopEvent> activation = source->activation();
  if (!activation) {
    VQ_WARN(kLogTarget, "analytics outbox: the activation of the start intake failed");
    co_return;
  }
  std::vector<DesktopEvent> list;
  list.push_back(std::move(*activation));
  bool reports_adopted = false;
  // A named local: a capturing lambda made inside the co_await is destroyed twice by g++ 12 (core/rt/wait.hpp).
  auto ask = [source] { return source->reports(); };
  auto reports = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(ask));
  // A wait, or a job that did not end, leaves the reports for the next start.
  if (reports && reports->kind != health::BridgeReports::Kind::wait) {
    // Set even when the answer holds no events: it is final, and the marker then closes this
    // migration for later starts.
    reports_adopted = true;
    for (DesktopEvent& event : reports->events) list.push_back(std::move(event));
  }

  std::vector<Prepared> prepared;
  prepared.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!check_cross_member(list[i])) {
      VQ_WARN(kLogTarget, "analytics outbox: an event of the start intake fails the shared contract",
              {"event_type", list[i].wire_name()});
      // Drops this event alone; its id does not enter the marker.
      continue;
    }
    // Having no id ends the intake before the document is touched, so the next start finds the
    // marker as it was.
    auto id = util::ids::new_uuid_v4(outbox.random());
    if (!id) {
      VQ_WARN(kLogTarget, "analytics outbox: no id for the start intake; it waits for the next start");
      co_return;
    }
    prepared.push_back(Prepared{HealthItem{std::move(list[i]), std::move(*id)}, i == 0});
  }

  // Declared outside the lock's scope so that the logging happens after the lock is freed.
  DroppedNames dropped;
  {
    StateLock state = outbox.lock_state();
    OutboxDocument& document = state->document;
    // Decided again: enqueues since the first look may have dropped the marker.
    const bool same = document.reported_migration && document.reported_migration->migration_id == migration_id;
    std::vector<std::string> reported = same ? document.reported_migration->event_ids : std::vector<std::string>{};
    // Keyed by event id, since the item ids were drawn afresh above and could not reveal a
    // duplicate.
    std::unordered_set<std::string> queued;
    for (const QueuedItem& item : document.queue) {
      if (const DesktopEvent* event = item.health_event()) queued.insert(event->event_id());
    }
    for (Prepared& p : prepared) {
      // An earlier intake of this migration already dealt with the activation; this one is here
      // for the reports.
      if (same && p.activation) continue;
      const std::string& event_id = p.item.event.event_id();
      if (std::find(reported.begin(), reported.end(), event_id) == reported.end()) reported.push_back(event_id);
      if (queued.insert(event_id).second) document.queue.emplace_back(std::move(p.item));
    }
    // Example: the first start gets activation a while the reports wait, giving {M, [a], false}.
    // The next start skips the activation and adds report r, giving {M, [a, r], true}. The one
    // after that stops at the first look.
    document.reported_migration = ReportedMigration{migration_id, std::move(reported), reports_adopted};
    trim_overflow(document, dropped);
    // Without the raise, `written >= change` in the flush status could hold while the merge is
    // still in memory alone.
    state->change = saturating_add(state->change, 1);
  }
  log_overflow(dropped);
}

// The job is counted before it is spawned and releases its count itself, as soon as the file work
// is over. A failed sweep is logged and does not stop the take-over.
asio::awaitable<void> sweep_root_temp_files(Outbox& outbox, const std::filesystem::path& root_file) {
  std::filesystem::path dir = root_file.parent_path();
  if (dir.empty()) dir = ".";
  auto sweep = [dir = std::move(dir), name = root_file.filename().string(), count = outbox.count_file_job()]() mutable {
    const bool swept = af::sweep_temp_files(dir, name).has_value();
    count.release();
    return swept;
  };
  const auto swept = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(sweep));
  if (!swept || !*swept) VQ_WARN(kLogTarget, "analytics outbox: the temp files of the root file were not swept");
}

// How the normalising rewrite ended.
enum class Rewrite : std::uint8_t { written, failed, changed };

// Gives the root file its id on disk, as a counted file job under the root file lock: only while the file still
// reads as `read`, so that a root write made since is kept.
asio::awaitable<Rewrite> rewrite_root(Outbox& outbox, const std::filesystem::path& root_file, RootSnapshot read,
                                      OutboxDocument rewritten) {
  auto write = [path = root_file, read = std::move(read), rewritten = std::move(rewritten), reader = outbox.reader(),
                count = outbox.count_file_job()]() mutable {
    Rewrite outcome = Rewrite::changed;
    {
      // The comparison and the write share one hold of the lock; with a gap between them, another
      // root write under this lock could be overwritten.
      std::lock_guard guard(root_file_lock());
      if (root_file_reads_as(path, read, *reader)) {
        outcome = write_outbox_document(path, rewritten) ? Rewrite::written : Rewrite::failed;
      }
    }
    count.release();
    return outcome;
  };
  const auto done = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(write));
  // A job without a result counts as failed, so the caller does not build on a rewrite it cannot
  // confirm.
  co_return done ? *done : Rewrite::failed;
}

// Each early return comes before the merge and leaves the document in memory as it was; the root
// file has by then at most been normalised.
asio::awaitable<void> take_root_file(Outbox& outbox, const std::filesystem::path& root_file) {
  if (outbox.stopped()) co_return;
  co_await sweep_root_temp_files(outbox, root_file);

  auto read_job = [path = root_file, reader = outbox.reader()] { return read_outbox_document(path, *reader); };
  auto answer = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(read_job));
  if (!answer) co_return;
  switch (answer->kind) {
    case ReadOutcome::Kind::absent:
    case ReadOutcome::Kind::unreadable: co_return;
    case ReadOutcome::Kind::corrupt:
      VQ_WARN(kLogTarget, "analytics outbox: the root file is corrupt; it is left in place");
      co_return;
    case ReadOutcome::Kind::document: break;
  }
  // `read` keeps the content as found, for the later comparison with the file, while `root` is the
  // working copy that gets filtered.
  RootSnapshot read{std::move(answer->document), answer->skipped};

  OutboxDocument root = read.document;
  const std::size_t before = root.queue.size();
  std::erase_if(root.queue, [](const QueuedItem& item) { return !is_lower_uuid_v4(item.id()); });
  // Example: 5 items of which 1 has an invalid id, with 2 skipped by the reader, make 3 discards.
  std::uint64_t discards = saturating_add(before - root.queue.size(), read.skipped);

  RootSnapshot expected;
  if (root.root_id) {
    // The file already has its id and stays untouched, so its discards turn up again on a repeated
    // read; `counted` below evens that out.
    expected = std::move(read);
  } else {
    auto id = util::ids::new_uuid_v4(outbox.random());
    if (!id) {
      VQ_WARN(kLogTarget, "analytics outbox: no id for the root file; its transfer waits");
      co_return;
    }
    root.root_id = std::move(*id);
    root.dropped_since_ack = raise_dropped(root.dropped_since_ack, discards);
    // The discards are now part of the file's own count, and adding them again for `root_drops`
    // would count them twice.
    discards = 0;
    if (outbox.stopped()) co_return;
    // The id has to be on disk before the merge. Otherwise the next start would draw another one,
    // `adopted_root` would not match, and items already sent could be queued again.
    if (co_await rewrite_root(outbox, root_file, std::move(read), root) != Rewrite::written) {
      VQ_WARN(kLogTarget, "analytics outbox: the root file was not normalised; its transfer waits for the next start");
      co_return;
    }
    expected = RootSnapshot{root, 0};
  }

  const std::uint64_t root_drops = raise_dropped(root.dropped_since_ack, discards);
  // Collected before the merge moves items out of `root.queue`, and includes those that turn out
  // to be queued already.
  std::vector<std::string> root_ids;
  root_ids.reserve(root.queue.size());
  for (const QueuedItem& item : root.queue) root_ids.push_back(item.id());

  DroppedNames dropped;
  {
    StateLock state = outbox.lock_state();
    OutboxDocument& document = state->document;
    std::unordered_set<std::string> queued;
    for (const QueuedItem& item : document.queue) queued.insert(item.id());
    std::uint64_t new_drops = root_drops;
    // The same root file was taken over before and is still there. Its recorded ids count as
    // queued, because those items may have left the queue since.
    if (document.adopted_root && document.adopted_root->root_id == *root.root_id) {
      queued.insert(document.adopted_root->item_ids.begin(), document.adopted_root->item_ids.end());
      const std::uint64_t counted = document.adopted_root->counted;
      // Example: with 7 counted before, 9 root drops add 2, and 5 add none instead of wrapping
      // below zero.
      new_drops = root_drops > counted ? root_drops - counted : 0;
    }
    for (QueuedItem& item : root.queue) {
      // The insert also filters out an id that occurs twice within the root file.
      if (queued.insert(item.id()).second) document.queue.push_back(std::move(item));
    }
    document.dropped_since_ack = raise_dropped(document.dropped_since_ack, new_drops);
    trim_overflow(document, dropped);
    // Stores the full `root_drops`, not `new_drops`, since the next difference is taken against
    // the total.
    document.adopted_root = AdoptedRoot{*root.root_id, std::move(root_ids), root_drops};
    state->change = saturating_add(state->change, 1);
    // Comes after the raise, so the removal is tied to the change number that includes this merge,
    // along with the content the root file is expected to have.
    state->pending_root_removal = PendingRootRemoval{root_file, state->change, std::move(expected)};
  }
  log_overflow(dropped);
}

}  // namespace

asio::awaitable<void> take_over_root(Outbox& outbox, OwnerContext&, std::optional<OwnerStartInput>& input) {
  if (!input) co_return;
  // Nothing to take over here; the reset keeps run_owner from calling this step again.
  if (outbox.is_root()) {
    input.reset();
    co_return;
  }
  // The input stays set, so a later pass tries again once the file is ready.
  if (!outbox.file() || outbox.lock_state()->file_state != FileState::ready) co_return;
  // Consumed before the first await: whatever fails from here on is not retried by a later pass of
  // this owner.
  OwnerStartInput start = std::move(*input);
  input.reset();
  if (start.source) co_await take_intake(outbox, start.source);
  if (start.root_file) co_await take_root_file(outbox, *start.root_file);
}

}  // namespace desktop_core::analytics::outbox
