#pragma once

// The outbox's document and its file: the queue of at most 200 items (oldest first), the dropped_since_ack counter,
// the two markers, the root file's id and every other member the file held, written back after the known ones in
// ascending byte order of their keys. One compact JSON object of at most 1 MiB, read by a strict entry rule (a bad
// entry is skipped and counted, a bad marker is absent) and written by atomic replace.
//
//   {"queue":[{"id":"...","kind":"desktop","event":{...}},{"id":"...","type":"meet_joined",...}],
//    "dropped_since_ack":0,"reportedMigration":{...},"adoptedRoot":{...},"rootId":"...","note":{"a":1}}
//
// The functions here are synchronous and hold no lock: the outbox runs them as blocking jobs, on its own copy
// of the document, or under its state lock where they only touch memory.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/outbox/file_reader.hpp"
#include "core/analytics/outbox/item.hpp"
#include "core/json/value.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/io.hpp"

namespace desktop_core::analytics::outbox {

inline constexpr std::string_view kLogTarget = "desktop_core::analytics::outbox";
// The queue's cap, and how many dropped items one trim names singly.
inline constexpr std::size_t kQueueCap = 200;
inline constexpr std::size_t kNamedDrops = 8;
// The largest dropped_since_ack (2^53 - 1).
inline constexpr std::uint64_t kMaxDropped = 9007199254740991;
// The read and write cap of the file, and the largest compact text of a health entry's event that is read.
inline constexpr std::size_t kFileCap = store::atomic_file::STATE_FILE_CAP;
inline constexpr std::size_t kMaxEventText = 1024;

// The migration whose health events the start intake queued.
struct ReportedMigration {
  std::string migration_id;            // lower-case UUID form
  std::vector<std::string> event_ids;  // at most 200 event ids
  bool reports_adopted = false;

  friend bool operator==(const ReportedMigration&, const ReportedMigration&) = default;
};

// The root file whose items this outbox took over.
struct AdoptedRoot {
  std::string root_id;                // lower-case UUID version 4
  std::vector<std::string> item_ids;  // each a lower-case UUID version 4
  std::uint64_t counted = 0;          // 0 to 2^53 - 1

  friend bool operator==(const AdoptedRoot&, const AdoptedRoot&) = default;
};

struct OutboxDocument {
  std::deque<QueuedItem> queue;
  std::optional<ReportedMigration> reported_migration;
  std::optional<AdoptedRoot> adopted_root;
  std::optional<std::string> root_id;  // lower-case UUID version 4; only a root file has one
  std::uint64_t dropped_since_ack = 0;
  // The file's other members, in ascending byte order of their keys (as the JSON reader's by-key objects hold
  // them), written back unchanged.
  json::Object other;

  // Removes reportedMigration when `item` is a health item whose event_id is one of its eventIds: for an item
  // that leaves the queue without delivery.
  void forget_reported_event(const QueuedItem& item);

  friend bool operator==(const OutboxDocument&, const OutboxDocument&) = default;
};

// a + b, stopping at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}
// dropped_since_ack raised by `n`: saturating, then capped at 2^53 - 1.
constexpr std::uint64_t raise_dropped(std::uint64_t dropped, std::uint64_t n = 1) {
  const std::uint64_t raised = saturating_add(dropped, n);
  return raised < kMaxDropped ? raised : kMaxDropped;
}

// The event types of the items dropped for the cap, oldest first (static texts).
using DroppedNames = std::vector<std::string_view>;

// The queue cap, under the state lock: drops the oldest items until 200 remain, each raising dropped_since_ack,
// forgetting its reported event and adding its name.
void trim_overflow(OutboxDocument& document, DroppedNames& dropped);
// The overflow warnings, after the lock is released: one line per name for the first eight, then one with the
// number of the others.
void log_overflow(const DroppedNames& dropped);

// A lower-case UUID version 4 text: 36 bytes, hyphens at 8, 13, 18 and 23, '4' at 14, one of 8, 9, a or b at 19,
// 0-9 or a-f elsewhere.
bool is_lower_uuid_v4(std::string_view text);

// ---- reading ----

struct ReadOutcome {
  enum class Kind : std::uint8_t {
    absent,      // no file
    document,    // a JSON object: `document`, with `skipped` entries left out
    corrupt,     // not JSON, not an object, over the cap, not a regular file, or changed while read
    unreadable,  // any other failure to read
  };
  Kind kind = Kind::absent;
  OutboxDocument document;
  std::uint64_t skipped = 0;
};

// Reads and parses the file through `reader` with the 1 MiB cap; the bytes read are wiped before they go back.
ReadOutcome read_outbox_document(const std::filesystem::path& path,
                                 const FileReader& reader = *capped_file_reader());
// The document of a JSON text already read (the reader's step after the read).
ReadOutcome parse_outbox_document(std::string_view bytes);

// The in-memory document merged behind the one read: the read one's queue first, then the in-memory items whose ids
// it does not hold, the two counters added (with the skipped entries), and the cap applied. Answers whether the
// result differs from the file read.
bool merge_loaded_document(OutboxDocument& state_document, OutboxDocument read_document, std::uint64_t skipped,
                           DroppedNames& dropped);

// ---- the root file ----

// The one lock of launch-analytics.json in this process: every write of the file, the take-over's rewrite and its
// deletion hold it from their read to their replace or removal, so that none lands between another's read and its
// replace. Never held across an await or a log call.
std::mutex& root_file_lock();

// A root file as one read found it.
struct RootSnapshot {
  OutboxDocument document;
  std::uint64_t skipped = 0;

  friend bool operator==(const RootSnapshot&, const RootSnapshot&) = default;
};

// Reads `path` through `reader` and answers whether it is still a document that reads as `expected`. Call it with
// root_file_lock held.
bool root_file_reads_as(const std::filesystem::path& path, const RootSnapshot& expected, const FileReader& reader);

// ---- writing ----

enum class WriteError : std::uint8_t {
  not_serialised,  // "outbox document did not serialise"
  over_cap,        // the text is longer than 1 MiB: nothing written
  failed,          // the replace failed (its error attached)
};

struct WriteFailure {
  WriteError error;
  std::optional<util::io::IoError> io;  // the replace's error, for failed

  std::string display() const;
};

// The document's compact text, or why it has none: not_serialised, or over_cap past 1 MiB.
std::expected<std::string, WriteFailure> encode_outbox_document(const OutboxDocument& document);

// Serialises the document and replaces the file atomically (missing parents created, 5 rename attempts). The
// answer is the replace's written outcome, durable or not, or the failure.
std::expected<store::atomic_file::ReplaceOutcome, WriteFailure> write_outbox_document(const std::filesystem::path& path,
                                                                                     const OutboxDocument& document);

// A write job's answer.
struct WriteOutcome {
  std::vector<std::string> dropped_ids;  // the items the size-cap fallback dropped, oldest first
  bool written = false;                  // the file was replaced (durably or not)
  bool other_dropped = false;
  bool reported_migration_dropped = false;
  bool adopted_root_dropped = false;

  friend bool operator==(const WriteOutcome&, const WriteOutcome&) = default;
};

// The write job, on the job's own copy: over the cap, the copy shrinks by its other members, then its oldest
// items one by one, then reportedMigration, then adoptedRoot, until it fits or nothing is left.
WriteOutcome write_with_cap_fallback(const std::filesystem::path& path, OutboxDocument document);

}  // namespace desktop_core::analytics::outbox
