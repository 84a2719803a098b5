#include "core/analytics/outbox/take_over.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/log.hpp"
#include "core/rt/blocking.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::outbox {

namespace {

namespace af = store::atomic_file;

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
      std::lock_guard guard(root_file_lock());
      if (root_file_reads_as(path, read, *reader)) {
        outcome = write_outbox_document(path, rewritten) ? Rewrite::written : Rewrite::failed;
      }
    }
    count.release();
    return outcome;
  };
  const auto done = co_await rt::spawn_blocking(*outbox.runtime().blocking, std::move(write));
  co_return done ? *done : Rewrite::failed;
}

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
  RootSnapshot read{std::move(answer->document), answer->skipped};

  OutboxDocument root = read.document;
  const std::size_t before = root.queue.size();
  std::erase_if(root.queue, [](const QueuedItem& item) { return !is_lower_uuid_v4(item.id()); });
  std::uint64_t discards = saturating_add(before - root.queue.size(), read.skipped);

  RootSnapshot expected;
  if (root.root_id) {
    expected = std::move(read);
  } else {
    auto id = util::ids::new_uuid_v4(outbox.random());
    if (!id) {
      VQ_WARN(kLogTarget, "analytics outbox: no id for the root file; its transfer waits");
      co_return;
    }
    root.root_id = std::move(*id);
    root.dropped_since_ack = raise_dropped(root.dropped_since_ack, discards);
    discards = 0;
    if (outbox.stopped()) co_return;
    if (co_await rewrite_root(outbox, root_file, std::move(read), root) != Rewrite::written) {
      VQ_WARN(kLogTarget, "analytics outbox: the root file was not normalised; its transfer waits for the next start");
      co_return;
    }
    expected = RootSnapshot{root, 0};
  }

  const std::uint64_t root_drops = raise_dropped(root.dropped_since_ack, discards);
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
    if (document.adopted_root && document.adopted_root->root_id == *root.root_id) {
      queued.insert(document.adopted_root->item_ids.begin(), document.adopted_root->item_ids.end());
      const std::uint64_t counted = document.adopted_root->counted;
      new_drops = root_drops > counted ? root_drops - counted : 0;
    }
    for (QueuedItem& item : root.queue) {
      if (queued.insert(item.id()).second) document.queue.push_back(std::move(item));
    }
    document.dropped_since_ack = raise_dropped(document.dropped_since_ack, new_drops);
    trim_overflow(document, dropped);
    document.adopted_root = AdoptedRoot{*root.root_id, std::move(root_ids), root_drops};
    state->change = saturating_add(state->change, 1);
    state->pending_root_removal = PendingRootRemoval{root_file, state->change, std::move(expected)};
  }
  log_overflow(dropped);
}

}  // namespace

asio::awaitable<void> take_over_root(Outbox& outbox, OwnerContext&, std::optional<OwnerStartInput>& input) {
  if (!input) co_return;
  if (outbox.is_root()) {
    input.reset();
    co_return;
  }
  if (!outbox.file() || outbox.lock_state()->file_state != FileState::ready) co_return;
  const OwnerStartInput start = std::move(*input);
  input.reset();
  if (start.root_file) co_await take_root_file(outbox, *start.root_file);
}

}  // namespace desktop_core::analytics::outbox
