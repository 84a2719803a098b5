#pragma once

// Reading and writing the program's state files. A reader never takes more than a fixed number of bytes into
// memory and never follows a link or a directory in place of a file; a writer never leaves a half-written target
// (the bytes go to a uniquely named temporary file in the same directory, are flushed to disk, and only then
// renamed over the target, and the directory is synced); leftovers of a writer that died can be swept away by name.
//
// All functions are synchronous and hold no locks: async callers run them on the blocking pool. Writers of the
// same target must be serialised by their caller. Every descriptor they open is close-on-exec.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/io.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::atomic_file {

using util::io::IoError;
using util::secret::SecretBytes;

// The read cap of every JSON state file and the write cap checked before every state-file write.
inline constexpr std::size_t STATE_FILE_CAP = 1'048'576;

// The read-side failure, carried as the payload of an IoError of kind InvalidData.
enum class StateFileError : std::uint8_t {
  TooLarge,          // "state file exceeds the size cap"
  NotRegularFile,    // "state path is not a regular file"
  ChangedWhileRead,  // "state file changed while it was read"
};
std::string_view display(StateFileError error);
// The case name, for debug forms.
std::string_view case_name(StateFileError error);
// The IoError of kind InvalidData that carries the error.
IoError state_file_io_error(StateFileError error);
// The state-file error an IoError carries, or null.
inline const StateFileError* state_file_error_of(const IoError& error) { return error.payload_as<StateFileError>(); }

// The write-cap refusal: a document larger than STATE_FILE_CAP is not written.
enum class WriteCapRefusal : std::uint8_t {
  WouldExceedCap,  // "state file would exceed the size cap; nothing written"
};
std::string_view display(WriteCapRefusal refusal);

// The answer of a replacing write.
class ReplaceOutcome {
 public:
  enum class Kind : std::uint8_t {
    Durable,     // the target holds the new bytes and the step after the rename was accepted
    NotDurable,  // the target holds the new bytes, but the step after the rename failed (error())
    Failed,      // the target was not touched and no temp file is left unless deleting it failed (error())
  };

  static ReplaceOutcome durable() { return ReplaceOutcome(Kind::Durable, std::nullopt); }
  static ReplaceOutcome not_durable(IoError error) { return ReplaceOutcome(Kind::NotDurable, std::move(error)); }
  static ReplaceOutcome failed(IoError error) { return ReplaceOutcome(Kind::Failed, std::move(error)); }

  Kind kind() const { return kind_; }
  // Durable or NotDurable: the new content is in place and callers commit it.
  bool written() const { return kind_ != Kind::Failed; }
  // The error of NotDurable and Failed; null for Durable.
  const IoError* error() const { return error_ ? &*error_ : nullptr; }
  // The text a log field shows: "state file replaced, durability not confirmed" for NotDurable, "state file
  // write failed before commit" for Failed, empty for Durable (which is never shown).
  std::string_view display() const;

 private:
  ReplaceOutcome(Kind kind, std::optional<IoError> error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::optional<IoError> error_;
};

// The points at which a replacing write asks its step hook whether to go on.
enum class Step : std::uint8_t {
  Begin = 0,    // before anything is created; parent_missing tells whether the target had no parent directory
  Created = 1,  // the temp file was created
  Written = 2,  // all bytes were written
  Closed = 3,   // the temp file was flushed and closed
  Renamed = 4,  // the temp file was renamed over the target; the directory sync follows
};
// Answers nothing to go on, or the error that stops the write.
using StepHook = std::function<std::optional<IoError>(Step step, bool parent_missing)>;
// The hook every store passes: accepts every step.
std::optional<IoError> accept_all_steps(Step step, bool parent_missing);
// "begin", "created", "written", "closed", "renamed".
std::string_view step_name(Step step);
// The hook of a durable write whose steps are crash points, "<write>.<step name>" (core/util/crash_point.hpp):
// in a test build; in any other it is accept_all_steps.
StepHook crash_point_steps(std::string_view write);

// What rename_with_retry calls: the rename itself (answers 0 or an errno value) and the pause between tries.
// Tests hand in their own to count attempts and skip the waiting.
struct RenameSystem {
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<void(std::chrono::milliseconds pause)> sleep;
};
// rename(2) and a real sleep.
const RenameSystem& system_rename();

inline constexpr std::chrono::milliseconds kRenamePause{50};
inline constexpr std::uint32_t kQuickRenameRetries = 5;
inline constexpr unsigned kTempNameTries = 16;
// Leftovers younger than this may belong to a writer still at work and are not swept.
inline constexpr std::chrono::seconds kSweepMinAge{60};

// The file's bytes; none when the path does not exist (also when it vanished between the look and the open); an
// IoError otherwise: StateFileError TooLarge above cap, NotRegularFile for anything but a regular file (a final
// symbolic link is never followed), ChangedWhileRead when the size moved during the read.
std::expected<std::optional<SecretBytes>, IoError> read_capped(const std::filesystem::path& path, std::size_t cap);

// Reads exactly size bytes from an open descriptor (which stays open); size is what the descriptor's metadata
// gave. Allocates size + 1 bytes once, so a file that grew is noticed; never allocates above cap + 1.
std::expected<SecretBytes, IoError> read_exact_bounded(int fd, std::uint64_t size, std::size_t cap);

// Nothing, or the write-cap refusal (an IoError of kind InvalidData) when count exceeds STATE_FILE_CAP.
std::expected<void, IoError> check_size_cap(std::size_t count);

// Replaces target with bytes through a temp file in the same directory, then syncs the directory: a failed sync
// (or a hook that stops at Renamed) answers NotDurable. keep_parent: missing parent directories are not created.
// The temp file is created new with mode 0600.
ReplaceOutcome replace_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                  bool keep_parent, std::uint32_t rename_retries, const StepHook& hook,
                                  const RenameSystem& rename = system_rename());
ReplaceOutcome replace_atomically(const std::filesystem::path& target, std::string_view bytes, bool keep_parent,
                                  std::uint32_t rename_retries, const StepHook& hook,
                                  const RenameSystem& rename = system_rename());

// replace_atomically with missing parents created, 5 rename retries and accept_all_steps: how the stores write.
ReplaceOutcome replace_quick(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);
ReplaceOutcome replace_quick(const std::filesystem::path& target, std::string_view bytes);

// Renames from over to (replacing it). A permission-denied or busy failure is tried again after 50 ms, up to
// retries more times; any other failure is answered at once.
std::expected<void, IoError> rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to,
                                               std::uint32_t retries, const RenameSystem& rename = system_rename());

// Moves `file` (a file, a directory or a link, never followed) aside in its own directory under the first free
// name of "<prefix><now_ms>.json", "<prefix><now_ms>-1.json" ... (16 names), keeping its bytes for a person to look
// at: how a damaged document is set aside so that the next start does not meet it again. The new path, or the
// error (NotFound when `file` is not there, AlreadyExists when every name is taken).
std::expected<std::filesystem::path, IoError> move_aside(const std::filesystem::path& file, std::string_view prefix,
                                                         std::uint64_t now_ms);

// Removes the leftover temp entries of file_name in directory (names that begin with file_name + ".tmp-"), of
// every process alike, but only those last modified kSweepMinAge or more before now. Real directories are kept;
// links are removed as links. Answers how many were removed; a missing directory answers 0.
std::expected<std::size_t, IoError> sweep_temp_files(const std::filesystem::path& directory, std::string_view file_name);
std::expected<std::size_t, IoError> sweep_temp_files(const std::filesystem::path& directory, std::string_view file_name,
                                                     std::chrono::system_clock::time_point now);

// file_name + ".tmp-" + pid + "-" + counter.
std::string temp_name(std::string_view file_name, std::uint64_t pid, std::uint64_t counter);
// The value that the next temp name will take (the process-wide counter); for tests and diagnostics.
std::uint64_t peek_temp_counter();

}  // namespace desktop_core::store::atomic_file
