#pragma once

// launch-state.json: the program's memory across starts (the last launch and its version, whether it became
// stable and ended cleanly, the unstable streak, the cohort bucket and device id, the update attempt, the
// generation in use). The store keeps the document behind a mutex, hands out copies, and writes every change by
// encode, size check and atomic replace before it commits. A damaged file never stops the program; a damaged
// field costs only that field.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/io.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::store::launch_state {

inline constexpr std::string_view kLogTarget = "desktop_core::store::launch_state";
inline constexpr std::string_view kFileName = "launch-state.json";

enum class IntentPhase : std::uint8_t { prepared, handed_off, settled };
// "prepared", "handed-off", "settled".
std::string_view phase_text(IntentPhase phase);

struct InstallIntent {
  std::string attempt_id;
  std::string from;
  std::string to;
  IntentPhase state = IntentPhase::prepared;
  std::optional<std::uint64_t> handed_off_at;

  friend bool operator==(const InstallIntent&, const InstallIntent&) = default;
};

struct LaunchState {
  std::optional<std::string> launch_id;
  std::optional<std::string> version;
  std::optional<std::uint64_t> started_at;
  bool stable = false;
  bool clean_exit = false;
  bool safe_mode_retry = false;
  std::uint32_t unstable_streak = 0;
  std::optional<std::uint8_t> cohort_bucket;
  std::optional<InstallIntent> install_intent;
  std::optional<std::string> current_copy;  // a generation id
  std::optional<std::string> device_id;     // a lower-case UUID text of version 1 to 8
  json::Object other;                       // every other top-level member, kept as read

  friend bool operator==(const LaunchState&, const LaunchState&) = default;
};

// A decoded document and the texts of the fields that were dropped because they were unusable.
struct Decoded {
  LaunchState state;
  std::vector<std::string> dropped;
};
// The error text of a document that is not a JSON object: "not a JSON object". A known member of the wrong
// form is dropped (its text, such as "cohortBucket" or "unstableStreak out of range", is listed) and the rest is
// kept.
std::expected<Decoded, std::string> decode(std::string_view bytes);
// Pretty JSON with sorted keys and no final line feed; the error "launch state could not be encoded".
std::expected<util::secret::SecretBytes, util::io::IoError> encode(const LaunchState& state);

// The answer of a read: the document, and whether the file existed but was unusable.
struct ReadAnswer {
  LaunchState state;
  bool unusable = false;
};
ReadAnswer read_launch_state(const std::filesystem::path& data_dir);
// The document alone (defaults when missing or unusable).
LaunchState load(const std::filesystem::path& data_dir);
// The currentCopy of directory/launch-state.json when it reads, parses and holds a valid one. Logs nothing.
std::optional<std::string> read_at(const std::filesystem::path& directory);

enum class LaunchReason : std::uint8_t { no_data, first_launch, new_version, safe_mode_retry, previous_ok, previous_unstable };
// "no-data", "first-launch", "new-version", "safe-mode-retry", "previous-ok", "previous-unstable".
std::string_view reason_text(LaunchReason reason);

struct LaunchRecord {
  LaunchReason reason;
  std::uint32_t streak;
};

enum class MarkKind : std::uint8_t { stable, clean_exit };

enum class WriteAnswer : std::uint8_t { written, not_applied };

// Shared by its users; thread-safe. The mutex is held across copy, change, encode, write and commit, so the
// writes block on file I/O: callers run them on the blocking pool.
class LaunchStateStore {
 public:
  struct Opened {
    std::shared_ptr<LaunchStateStore> store;
    LaunchState state;
    bool unusable = false;
  };
  // Sweeps leftover temp files, then reads.
  static Opened open(const std::filesystem::path& data_dir);

  LaunchStateStore(std::filesystem::path data_dir, LaunchState state);
  LaunchStateStore(const LaunchStateStore&) = delete;
  LaunchStateStore& operator=(const LaunchStateStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  LaunchState snapshot() const;
  // A copy, or none (busy) when the mutex is held at this moment.
  std::optional<LaunchState> try_snapshot() const;

  // The general change: runs on a copy; answering false refuses it (nothing written, not_applied).
  std::expected<WriteAnswer, util::io::IoError> write(const std::function<bool(LaunchState&)>& change);

  // The changes of the launch tracker, the first install and the import.
  std::expected<void, util::io::IoError> set_cohort_bucket(std::string_view device_id, std::uint8_t bucket);
  std::expected<LaunchRecord, util::io::IoError> record_launch(bool no_usable_data, std::string_view launch_id,
                                                               std::string_view version, std::uint64_t started_at);
  std::expected<void, util::io::IoError> arm_safe_mode_retry();
  std::expected<void, util::io::IoError> mark(MarkKind kind, std::string_view launch_id,
                                              std::optional<std::string_view> attempt_id = std::nullopt);
  std::expected<WriteAnswer, util::io::IoError> set_update_attempt(const InstallIntent& record,
                                                                   std::optional<std::string_view> expected_attempt);
  // An id that is not a generation id clears the copy.
  std::expected<void, util::io::IoError> set_current_copy(std::optional<std::string_view> id);
  // The same change answered as the replace answers it (an encoding or size failure is Failed), with `steps` as
  // the replace's step hook and no log line of its own: for callers that settle the answer themselves.
  atomic_file::ReplaceOutcome replace_current_copy(std::optional<std::string_view> id,
                                                   const atomic_file::StepHook& steps);

 private:
  // Encodes `next`, checks the cap and replaces the file; the document becomes `next` when the file was replaced.
  // mutex_ held.
  atomic_file::ReplaceOutcome commit_locked(LaunchState next, const atomic_file::StepHook& steps);

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  LaunchState state_;  // guarded by mutex_
};

// The launch reason and new streak of a record-launch change, from the document before it.
LaunchRecord launch_reason(const LaunchState& before, bool no_usable_data, std::string_view version);

}  // namespace desktop_core::store::launch_state
