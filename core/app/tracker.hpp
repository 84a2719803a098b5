#pragma once

// The launch tracker: records each launch in launch-state.json, decides safe mode from the launches before it,
// marks the launch stable 60 s after the start was marked and cleanly ended at the exit, stores the cohort bucket
// with the device id and the stages of an update attempt. Once the exit is under way it refuses every write but
// the clean-exit mark, and the lifecycle waits for the writes in flight.
//
// Shared through std::shared_ptr; thread-safe. The writes block on file I/O: callers run them on the blocking
// pool (or in their own blocking job).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/lifecycle/tracker_port.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/gate.hpp"
#include "core/rt/watch.hpp"
#include "core/store/config_store.hpp"
#include "core/store/launch_state.hpp"
#include "core/util/io.hpp"

namespace desktop_core::app::tracker {

namespace asio = boost::asio;
namespace ls = store::launch_state;

inline constexpr std::string_view kLogTarget = "desktop_core::app::tracker";

enum class LaunchReason : std::uint8_t {
  first_launch = 0,
  no_data = 1,
  new_version = 2,
  safe_mode_retry = 3,
  previous_ok = 4,
  previous_unstable = 5,
};
// "first-launch", "no-data", "new-version", "safe-mode-retry", "previous-ok", "previous-unstable".
std::string_view reason_name(LaunchReason reason);

enum class MarkKind : std::uint8_t { stable, clean_exit };
// "stable", "clean-exit".
std::string_view mark_name(MarkKind kind);

// The bucket 0-9 of a device id, as the analytics computes it (analytics::cohort_bucket of its text as held).
std::uint8_t cohort_bucket_of(std::string_view device_id);
// A 36-character lower-case UUID text of version 1 to 8 and variant 8, 9, a or b.
bool is_valid_device_id(std::string_view device_id);

struct TrackerError {
  enum class Case : std::uint8_t { exit_under_way, another_attempt, write_failed };
  Case what;
  std::optional<util::io::IoError> io;  // write_failed
  // "an exit is under way", "the stored update attempt is another one", or the write error's text.
  std::string display() const;
};

class LaunchTracker final : public lifecycle::ExitTracker, public std::enable_shared_from_this<LaunchTracker> {
 public:
  // `wall` gives startedAt; `clock` is the monotonic clock of the start mark and the stable mark.
  static std::shared_ptr<LaunchTracker> create(std::shared_ptr<ls::LaunchStateStore> store,
                                               std::shared_ptr<const store::config_store::WallClock> wall,
                                               std::shared_ptr<rt::Clock> clock = rt::steady_clock());
  LaunchTracker(std::shared_ptr<ls::LaunchStateStore> store, std::shared_ptr<const store::config_store::WallClock> wall,
                std::shared_ptr<rt::Clock> clock);

  // Writes this launch's record and answers safe_mode (the new unstable streak is above 2).
  std::expected<bool, util::io::IoError> record_launch(std::string_view version, std::string_view launch_id,
                                                       bool no_data);
  // Writes the bucket with the device id (dropped when not valid) unless both are stored already.
  void set_cohort_bucket(std::string_view device_id);
  // `attempt.state` is the stage; a settle writes only over the same stored attempt.
  std::expected<void, TrackerError> set_update_attempt(const ls::InstallIntent& attempt);
  // The stored attempt, or none when the store is busy or holds none. Never waits.
  std::optional<ls::InstallIntent> read_update_attempt() const;
  // The same, telling a busy store (a write in progress) apart from none. Never waits.
  struct StoreBusy {};
  std::expected<std::optional<ls::InstallIntent>, StoreBusy> try_read_update_attempt() const;
  std::expected<void, TrackerError> arm_safe_mode_retry();
  void mark(MarkKind kind);
  // Stores the current monotonic instant once and wakes the stable mark.
  void mark_started();
  // Safe mode's report that its tray came up: set once, a later report changes nothing. Answers whether this
  // report was the first.
  bool report_safe_tray_up();
  bool safe_tray_up() const { return safe_tray_up_.load(); }

  // A copy of the recorded launch id, none before the launch is recorded.
  std::optional<std::string> launch_id() const;
  std::uint32_t unstable_streak() const { return streak_.load(); }
  const rt::InFlightGate& gate() const { return gate_; }
  rt::WatchReceiver<std::optional<rt::Instant>> started() const { return started_.subscribe(); }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  ls::LaunchState snapshot() const { return store_->snapshot(); }

  // lifecycle::ExitTracker
  void set_exit_under_way() override;
  asio::awaitable<rt::WaitStatus> writes_done() override;
  lifecycle::CleanExitMark clean_exit_mark() override;
  void mark_clean_exit_now() override;

 private:
  std::shared_ptr<ls::LaunchStateStore> store_;
  std::shared_ptr<const store::config_store::WallClock> wall_;
  std::shared_ptr<rt::Clock> clock_;
  rt::InFlightGate gate_;
  std::atomic<bool> safe_tray_up_{false};
  rt::StartMark started_;
  mutable std::mutex launch_id_mutex_;
  std::optional<std::string> launch_id_;  // guarded by launch_id_mutex_
  mutable std::mutex prepared_mutex_;
  std::optional<std::string> prepared_attempt_;  // guarded by prepared_mutex_
  std::atomic<std::uint32_t> streak_{0};
};

// The update attempt port over the tracker (the updater adds its settle on top).
class UpdateAttemptPort {
 public:
  virtual ~UpdateAttemptPort() = default;
  virtual std::optional<ls::InstallIntent> read() = 0;
  virtual std::expected<void, TrackerError> record(const ls::InstallIntent& attempt) = 0;
};
std::shared_ptr<UpdateAttemptPort> update_attempt_port(std::shared_ptr<LaunchTracker> tracker);

// The safe-mode tray's retry.
class SafeModeRetryPort {
 public:
  virtual ~SafeModeRetryPort() = default;
  virtual std::expected<void, TrackerError> arm() = 0;
};
std::shared_ptr<SafeModeRetryPort> safe_mode_retry_port(std::shared_ptr<LaunchTracker> tracker);

// The start's blocking job. Holds the lifecycle's state-write gate while it runs and attaches the tracker to the
// lifecycle after a good record.
struct RecordJobAnswer {
  enum class Kind : std::uint8_t { recorded = 0, failed = 1, no_launch_id = 3, exit_under_way = 4 };
  Kind kind;
  bool safe_mode = false;
  std::optional<util::io::IoError> error;  // failed
};
RecordJobAnswer record_launch_job(lifecycle::Lifecycle& lifecycle, const std::shared_ptr<LaunchTracker>& tracker,
                                  std::string_view version, std::optional<std::string_view> launch_id, bool no_data);

// Waits for the start mark, sleeps until 60 s after it, then writes the stable mark on the blocking pool unless
// the exit is under way. Holds the tracker only weakly while it waits.
asio::awaitable<void> run_stable_mark(std::weak_ptr<LaunchTracker> tracker,
                                      rt::WatchReceiver<std::optional<rt::Instant>> started,
                                      std::shared_ptr<rt::Clock> clock, rt::BlockingPool& pool);
// The same over the tracker's own start watch and clock; `pool` must outlive the task.
asio::awaitable<void> run_stable_mark(const std::shared_ptr<LaunchTracker>& tracker, rt::BlockingPool& pool);

// Waits until the launch-state store's publication watch reads 1 (false) or its sender is gone (true).
asio::awaitable<bool> wait_published(rt::WatchReceiver<std::uint8_t> published);

// The stored bucket when present and below 10.
std::optional<std::uint8_t> read_cohort_bucket(const LaunchTracker& tracker);
ls::LaunchState read_launch_state(const LaunchTracker& tracker);
// The safe-mode start's cohort read: with a tracker its bucket, else the data directory's; 0 when none.
std::uint8_t safe_mode_cohort(const LaunchTracker* tracker, const std::filesystem::path& data_dir);

}  // namespace desktop_core::app::tracker
