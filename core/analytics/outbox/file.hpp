#pragma once

// The outbox file as the owner keeps it: the read that merges it into the state (again in every pass while the
// file cannot be read), and the writes, one job at a time on the blocking pool, each of a copy of the document
// taken under the state lock. A write runs only while the file is read and the state holds a change the file
// does not; its outcome is applied under the lock once the owner has awaited it. Only the owner task of the
// outbox calls these, one at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/outbox/document.hpp"
#include "core/analytics/outbox/outbox.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::analytics::outbox {

// The file problem the owner warned of last (each is warned once, until another takes its place).
enum class FileProblem : std::uint8_t { none, corrupt, unreadable };

// One running write job: the change value of the document it writes and the ids of the items in it.
struct WriteJob {
  rt::JoinHandle<WriteOutcome> job;
  std::uint64_t change = 0;
  std::vector<std::string> ids;
};
using WriteSlot = std::optional<WriteJob>;

// What the owner keeps for the file between calls. Owned by the owner task.
struct OwnerContext {
  WriteSlot slot;
  bool write_warned = false;  // the write warning was logged in this pass (the owner clears it at each pass)
  FileProblem last_problem = FileProblem::none;
};

// Reads the file in a blocking job unless it was read already, and merges it into the state: a document is
// merged (the state is clean when nothing changed); no file, or a corrupt one, counts as empty; an unreadable one
// leaves the file unread, so that nothing is written until a later call reads it. A root outbox's document gets a
// rootId when it has none. Without a file, the state is simply ready.
asio::awaitable<void> load_outbox_file(Outbox& outbox, OwnerContext& context);

// Starts a write job when one is due: none in the slot, a file, read, with a change it does not hold, and the
// outbox not stopped.
void start_write(Outbox& outbox, WriteSlot& slot);

// Starts a write when none runs, awaits it and applies its outcome: a failure keeps everything for a later write
// (warned once per pass); a success marks the state written to the job's change, drops what the size-cap fallback
// dropped from the live state too, and deletes the root file once its removal is due, under the root file lock
// and only while the file still reads as the take-over left it (otherwise it stays, with the adoptedRoot marker).
asio::awaitable<void> finish_write(Outbox& outbox, OwnerContext& context);

}  // namespace desktop_core::analytics::outbox
