/*
 * Keeps this run's entry in the launch-state store. record_launch writes the launch and derives
 * safe mode from the streak; mark() later flags that same launch as stable or cleanly ended, found
 * by the id kept in memory. The gate orders the later writes against the exit: ordinary writers
 * are refused once set_exit_under_way has closed it, while the clean-exit mark enters without a
 * refusal path, and writes_done waits for the count to reach zero. run_stable_mark sets the stable
 * mark from the blocking pool once the app has been up long enough.
 */
#include "core/app/tracker.hpp"

#include <chrono>

#include "core/analytics/event_id.hpp"
#include "core/log/log.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::app::tracker {

namespace {

using rt::GateEntry;
using namespace std::chrono_literals;

constexpr rt::Duration kStableAfter = 60s;

LaunchReason from_store(ls::LaunchReason reason) {
  switch (reason) {
    case ls::LaunchReason::no_data: return LaunchReason::no_data;
    case ls::LaunchReason::first_launch: return LaunchReason::first_launch;
    case ls::LaunchReason::new_version: return LaunchReason::new_version;
    case ls::LaunchReason::safe_mode_retry: return LaunchReason::safe_mode_retry;
    case ls::LaunchReason::previous_ok: return LaunchReason::previous_ok;
    case ls::LaunchReason::previous_unstable: return LaunchReason::previous_unstable;
  }
  // Reached only by a value outside the enumerators, which is then treated as an unstable previous
  // launch.
  return LaunchReason::previous_unstable;
}


// The entry is a parameter so that it sits in the coroutine frame from the call on, and the gate
// counts this mark before its body first runs.
asio::awaitable<void> clean_exit_body(std::shared_ptr<LaunchTracker> tracker, [[maybe_unused]] GateEntry entry) {
  tracker->mark(MarkKind::clean_exit);
  co_return;  // `entry` leaves the gate as the frame ends, or when the mark is destroyed unstarted
}

}  // namespace

std::string_view reason_name(LaunchReason reason) {
  switch (reason) {
    case LaunchReason::first_launch: return "first-launch";
    case LaunchReason::no_data: return "no-data";
    case LaunchReason::new_version: return "new-version";
    case LaunchReason::safe_mode_retry: return "safe-mode-retry";
    case LaunchReason::previous_ok: return "previous-ok";
    case LaunchReason::previous_unstable: return "previous-unstable";
  }
  return "previous-unstable";
}

std::string_view mark_name(MarkKind kind) { return kind == MarkKind::stable ? "stable" : "clean-exit"; }

std::uint8_t cohort_bucket_of(std::string_view device_id) { return analytics::cohort_bucket(device_id); }

bool is_valid_device_id(std::string_view id) { return util::ids::is_lower_uuid_text(id); }

std::string TrackerError::display() const {
  switch (what) {
    case Case::exit_under_way: return "an exit is under way";
    case Case::another_attempt: return "the stored update attempt is another one";
    case Case::write_failed: return io ? io->display() : std::string("launch state could not be written");
  }
  return {};
}

std::shared_ptr<LaunchTracker> LaunchTracker::create(std::shared_ptr<ls::LaunchStateStore> store,
                                                     std::shared_ptr<const store::config_store::WallClock> wall,
                                                     std::shared_ptr<rt::Clock> clock) {
  return std::make_shared<LaunchTracker>(std::move(store), std::move(wall), std::move(clock));
}

LaunchTracker::LaunchTracker(std::shared_ptr<ls::LaunchStateStore> store,
                             std::shared_ptr<const store::config_store::WallClock> wall,
                             std::shared_ptr<rt::Clock> clock)
    : store_(std::move(store)),
      wall_(std::move(wall)),
      clock_(std::move(clock)) {}

std::expected<bool, util::io::IoError> LaunchTracker::record_launch(std::string_view version,
                                                                    std::string_view launch_id, bool no_data) {
  auto record = store_->record_launch(no_data, launch_id, version, wall_->now_ms());
  // After a failed write the id in memory keeps its old value, none at first, so mark() does not
  // claim a launch that was never stored.
  if (!record) return std::unexpected(std::move(record.error()));
  streak_.store(record->streak);
  {
    std::lock_guard lock(launch_id_mutex_);
    launch_id_ = std::string(launch_id);
  }
  // A streak of 2 still starts normally; 3 is the first that asks for safe mode.
  const bool safe_mode = record->streak > 2;
  VQ_INFO(kLogTarget, "launch recorded", {"reason", reason_name(from_store(record->reason))},
          {"streak", record->streak}, {"safe_mode", safe_mode});
  return safe_mode;
}

void LaunchTracker::set_cohort_bucket(std::string_view device_id) {
  const std::uint8_t bucket = cohort_bucket_of(device_id);
  const bool valid = is_valid_device_id(device_id);
  const ls::LaunchState stored = store_->snapshot();
  // Nothing to write when the bucket matches and the id is either stored already or, being
  // invalid, rightly absent. An invalid id while another is stored is a change and goes on to
  // clear it.
  if (stored.cohort_bucket == bucket &&
      ((!stored.device_id && !valid) || (stored.device_id && *stored.device_id == device_id))) {
    return;
  }
  if (!gate_.try_enter()) {
    VQ_DEBUG(kLogTarget, "an exit is under way; the cohort bucket is not written");
    return;
  }
  // Takes over the entry that try_enter made and leaves the gate on every way out; an entry never
  // left would keep writes_done waiting.
  const GateEntry entry(gate_);
  auto written = store_->write([&](ls::LaunchState& s) {
    s.cohort_bucket = bucket;
    if (valid) {
      s.device_id = std::string(device_id);
    } else {
      // The bucket of an invalid id is kept but the id is not, and the old one goes so that it
      // does not stand beside a bucket computed from something else.
      s.device_id.reset();
    }
    return true;
  });
  if (!written) {
    const std::string text = written.error().display();
    VQ_WARN(kLogTarget, "cohort bucket could not be written", {"error", text});
  }
}

std::expected<void, TrackerError> LaunchTracker::set_update_attempt(const ls::InstallIntent& attempt) {
  if (!gate_.try_enter()) return std::unexpected(TrackerError{TrackerError::Case::exit_under_way, std::nullopt});
  const GateEntry entry(gate_);
  std::optional<std::string_view> expected;
  // Only settling names the attempt it expects to find in the store. When a different one is there
  // the store answers not_applied and this becomes another_attempt.
  if (attempt.state == ls::IntentPhase::settled) expected = attempt.attempt_id;
  auto written = store_->set_update_attempt(attempt, expected);
  if (!written) return std::unexpected(TrackerError{TrackerError::Case::write_failed, std::move(written.error())});
  if (*written == ls::WriteAnswer::not_applied) {
    VQ_WARN(kLogTarget, "update attempt not settled: another attempt is stored");
    return std::unexpected(TrackerError{TrackerError::Case::another_attempt, std::nullopt});
  }
  // Remembered only after the store has taken it. mark() compares against this id to tell an
  // attempt prepared in this run from one left by an earlier run.
  if (attempt.state == ls::IntentPhase::prepared) {
    std::lock_guard lock(prepared_mutex_);
    prepared_attempt_ = attempt.attempt_id;
  }
  VQ_INFO(kLogTarget, "update attempt recorded", {"state", ls::phase_text(attempt.state)});
  return {};
}

// A busy store reads as no attempt here; a caller that must tell the two apart uses
// try_read_update_attempt().
std::optional<ls::InstallIntent> LaunchTracker::read_update_attempt() const {
  return try_read_update_attempt().value_or(std::nullopt);
}

std::expected<std::optional<ls::InstallIntent>, LaunchTracker::StoreBusy> LaunchTracker::try_read_update_attempt()
    const {
  auto state = store_->try_snapshot();
  if (!state) return std::unexpected(StoreBusy{});
  return std::move(state->install_intent);
}

std::expected<void, TrackerError> LaunchTracker::arm_safe_mode_retry() {
  // Tested before the gate, so a retry that is already armed is a success even while an exit is
  // under way.
  if (store_->snapshot().safe_mode_retry) return {};
  if (!gate_.try_enter()) return std::unexpected(TrackerError{TrackerError::Case::exit_under_way, std::nullopt});
  const GateEntry entry(gate_);
  auto written = store_->arm_safe_mode_retry();
  if (!written) return std::unexpected(TrackerError{TrackerError::Case::write_failed, std::move(written.error())});
  VQ_INFO(kLogTarget, "safe-mode retry armed");
  return {};
}

// Does not enter the gate itself: the caller must hold an entry, as the stable job and both
// clean-exit paths do, or writes_done would not wait for this write.
void LaunchTracker::mark(MarkKind kind) {
  const std::optional<std::string> id = launch_id();
  const std::string_view name = mark_name(kind);
  if (!id) {
    VQ_DEBUG(kLogTarget, "no launch recorded; nothing marked", {"mark", name});
    return;
  }
  const ls::LaunchState stored = store_->snapshot();
  // The store now describes a different launch, whose marks are not this run's to set.
  if (stored.launch_id != *id) return;
  if (kind == MarkKind::stable ? stored.stable : stored.clean_exit) return;
  std::optional<std::string> prepared;
  {
    std::lock_guard lock(prepared_mutex_);
    prepared = prepared_attempt_;
  }
  // Holds back the clean-exit mark while this run's own attempt is still only prepared. With "a"
  // remembered and "a" stored as prepared nothing is marked; once "a" is stored in another phase,
  // or another attempt is stored, the mark goes ahead.
  if (kind == MarkKind::clean_exit && prepared && stored.install_intent &&
      stored.install_intent->state == ls::IntentPhase::prepared && stored.install_intent->attempt_id == *prepared) {
    VQ_INFO(kLogTarget, "an update attempt is prepared, not handed off; the launch is not marked", {"mark", name});
    return;
  }
  std::optional<std::string_view> attempt;
  // A view into the local copy, which lives until the return; the member may change once its lock
  // is released.
  if (prepared) attempt = *prepared;
  const ls::MarkKind store_kind = kind == MarkKind::stable ? ls::MarkKind::stable : ls::MarkKind::clean_exit;
  auto written = store_->mark(store_kind, *id, attempt);
  if (!written) {
    const std::string text = written.error().display();
    VQ_WARN(kLogTarget, "launch mark could not be written", {"mark", name}, {"error", text});
    return;
  }
  VQ_INFO(kLogTarget, "launch marked", {"mark", name});
}

void LaunchTracker::mark_started() { started_.mark_started(*clock_); }

// The exchange lets just one caller see true, even when several report at once.
bool LaunchTracker::report_safe_tray_up() { return !safe_tray_up_.exchange(true); }

std::optional<std::string> LaunchTracker::launch_id() const {
  std::lock_guard lock(launch_id_mutex_);
  return launch_id_;
}

void LaunchTracker::set_exit_under_way() { gate_.close_once(); }

// A zero count is final for ordinary writers only after set_exit_under_way; before that a new one
// can still enter. A clean-exit mark that was made but has not run yet is counted too.
asio::awaitable<rt::WaitStatus> LaunchTracker::writes_done() {
  auto writes = gate_.subscribe();
  const auto idle = [](const rt::GateValue& v) { return v.count == 0; };
  const rt::WaitStatus status = co_await writes.wait_for(idle);
  co_return status;
}

// Enters the gate here and not in the coroutine, which does not run until awaited, so the exit
// sees the mark as pending from this call on. The tracker must be owned by a shared_ptr, or
// shared_from_this throws.
lifecycle::CleanExitMark LaunchTracker::clean_exit_mark() {
  gate_.enter_saturating();
  return clean_exit_body(shared_from_this(), GateEntry(gate_));
}

// The same mark without a coroutine: it is done on the calling thread before the return.
void LaunchTracker::mark_clean_exit_now() {
  gate_.enter_saturating();
  const GateEntry entry(gate_);
  mark(MarkKind::clean_exit);
}

namespace {

// Owns a share of the tracker, so the port stays usable after its maker lets the tracker go.
class TrackerAttempts final : public UpdateAttemptPort {
 public:
  explicit TrackerAttempts(std::shared_ptr<LaunchTracker> tracker) : tracker_(std::move(tracker)) {}
  std::optional<ls::InstallIntent> read() override { return tracker_->read_update_attempt(); }
  std::expected<void, TrackerError> record(const ls::InstallIntent& attempt) override {
    return tracker_->set_update_attempt(attempt);
  }

 private:
  std::shared_ptr<LaunchTracker> tracker_;
};

class TrackerRetry final : public SafeModeRetryPort {
 public:
  explicit TrackerRetry(std::shared_ptr<LaunchTracker> tracker) : tracker_(std::move(tracker)) {}
  std::expected<void, TrackerError> arm() override { return tracker_->arm_safe_mode_retry(); }

 private:
  std::shared_ptr<LaunchTracker> tracker_;
};

}  // namespace

std::shared_ptr<UpdateAttemptPort> update_attempt_port(std::shared_ptr<LaunchTracker> tracker) {
  return std::make_shared<TrackerAttempts>(std::move(tracker));
}

std::shared_ptr<SafeModeRetryPort> safe_mode_retry_port(std::shared_ptr<LaunchTracker> tracker) {
  return std::make_shared<TrackerRetry>(std::move(tracker));
}

RecordJobAnswer record_launch_job(lifecycle::Lifecycle& lifecycle, const std::shared_ptr<LaunchTracker>& tracker,
                                  std::string_view version, std::optional<std::string_view> launch_id, bool no_data) {
  using Kind = RecordJobAnswer::Kind;
  if (!launch_id) return {Kind::no_launch_id, false, std::nullopt};
  // Held until the return, so the state write spans both the record and the attaching of the
  // tracker.
  auto write = lifecycle.begin_state_write();
  if (!write) return {Kind::exit_under_way, false, std::nullopt};
  auto recorded = tracker->record_launch(version, *launch_id, no_data);
  if (!recorded) return {Kind::failed, false, std::move(recorded.error())};
  // Attached only once the launch is recorded; on the earlier returns the lifecycle gets no
  // tracker from this job.
  lifecycle.attach_tracker(tracker);
  return {Kind::recorded, *recorded, std::nullopt};
}

asio::awaitable<void> run_stable_mark(const std::shared_ptr<LaunchTracker>& tracker, rt::BlockingPool& pool) {
  // Passes a weak pointer so that the long wait does not keep the tracker alive. The receiver and
  // the clock are fetched now because the tracker may be gone later; the pool is held by reference
  // and must outlive the wait.
  return run_stable_mark(std::weak_ptr<LaunchTracker>(tracker), tracker->started(), tracker->clock(), pool);
}

asio::awaitable<void> run_stable_mark(std::weak_ptr<LaunchTracker> tracker,
                                      rt::WatchReceiver<std::optional<rt::Instant>> started,
                                      std::shared_ptr<rt::Clock> clock, rt::BlockingPool& pool) {
  const auto has_instant = [](const std::optional<rt::Instant>& at) { return at.has_value(); };
  // Each await's answer is named first: g++ 12 miscompiles a co_await inside a condition.
  const rt::WaitStatus marked = co_await started.wait_for(has_instant);
  if (marked != rt::WaitStatus::ready) co_return;
  const rt::Instant at = *started.get();
  // Counted from the recorded start, not from when this coroutine resumed: a start at 100 s
  // noticed at 130 s is marked at 160 s.
  const rt::Instant deadline = rt::saturating_add(at, kStableAfter);
  // A sum saturated at kNever is not slept on, since that sleep would have no end.
  if (deadline != rt::kNever) {
    const rt::WaitStatus slept = co_await clock->sleep_until(deadline);
    if (slept != rt::WaitStatus::ready) co_return;
  }
  auto job = [tracker] {
    // The tracker is held only for the length of the job; if it is gone by now there is nothing to
    // mark.
    const std::shared_ptr<LaunchTracker> held = tracker.lock();
    if (!held) return;
    // Entered in the job rather than before the sleep, so the wait itself does not hold up an
    // exit, and one that began meanwhile is noticed.
    if (!held->gate().try_enter()) {
      VQ_DEBUG(kLogTarget, "an exit is under way; the stable mark is not written");
      return;
    }
    const GateEntry entry(held->gate());
    held->mark(MarkKind::stable);
  };
  const std::optional<rt::TaskEnd> end = co_await pool.run(std::move(job));
  if (end) VQ_WARN(kLogTarget, "the stable mark did not finish");
}

// True means the channel closed before a 1 was seen; a published value answers false.
asio::awaitable<bool> wait_published(rt::WatchReceiver<std::uint8_t> published) {
  const auto is_published = [](std::uint8_t value) { return value == 1; };
  const rt::WaitStatus status = co_await published.wait_for(is_published);
  co_return status == rt::WaitStatus::closed;
}

std::optional<std::uint8_t> read_cohort_bucket(const LaunchTracker& tracker) {
  const auto bucket = tracker.snapshot().cohort_bucket;
  // Only 0 to 9 count as buckets, so a stored 12 reads as none.
  if (bucket && *bucket < 10) return bucket;
  return std::nullopt;
}

ls::LaunchState read_launch_state(const LaunchTracker& tracker) { return tracker.snapshot(); }

// A null tracker is allowed: the state is then loaded from the data directory. A missing or
// out-of-range bucket gives 0 on both paths.
std::uint8_t safe_mode_cohort(const LaunchTracker* tracker, const std::filesystem::path& data_dir) {
  if (tracker) return read_cohort_bucket(*tracker).value_or(0);
  const auto bucket = ls::load(data_dir).cohort_bucket;
  return bucket && *bucket < 10 ? *bucket : 0;
}

}  // namespace desktop_core::app::tracker
