#pragma once

// The migration lock: keeps the processes of this program from changing the import's journals, the current
// pointer and the generation directories at the same time. An exclusive flock on migration/lock under the data
// root, held by keeping the file open; the system drops it when the holder closes the file or ends, however it
// ends. flock belongs to the open file description, so the lock is not re-entrant: a second acquire in the same
// process waits like any other taker.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/import/journal/dir/chain.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::import::migration_lock {

inline constexpr std::string_view kLockFile = "lock";
// The pause between two tries while another holder keeps the lock.
inline constexpr rt::Duration kPollPause = std::chrono::milliseconds(50);

enum class LockFailure : std::uint8_t {
  busy = 0,    // another holder kept the lock until the deadline passed
  failed = 1,  // the lock could not be taken for any other reason
};
std::string_view name(LockFailure failure);

// The held lock: owns the lock file's descriptor. Dropping it closes the file, which releases the lock.
class MigrationLock {
 public:
  explicit MigrationLock(journal::dir::OwnedFd file) : file_(std::move(file)) {}
  MigrationLock(MigrationLock&&) noexcept = default;
  MigrationLock& operator=(MigrationLock&&) noexcept = default;

 private:
  journal::dir::OwnedFd file_;
};

// Creates "migration" as a real directory when missing, opens migration/lock (created empty with mode 0600 when
// missing, never truncated, never through a link, close-on-exec) and takes the lock, trying again every 50 ms
// of `clock` while another holder has it, until `deadline` has passed since the first try: then busy. A
// deadline of zero tries once. A directory, a link or anything else but a regular file at migration/lock fails
// before any wait. Nothing is logged. Blocking: call it on a blocking task. Each pause runs `clock`'s sleep on a
// private io_context of the calling thread.
std::expected<MigrationLock, LockFailure> acquire(const std::filesystem::path& data_root, rt::Duration deadline,
                                                 rt::Clock& clock);

}  // namespace desktop_core::import::migration_lock
