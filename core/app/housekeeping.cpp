/*
 * Runs the start's side work: it opens and tidies the configuration store, settles the update
 * attempt an earlier process recorded, and drives the background follow-ups. For settlement, a
 * settler reads the stored attempt, classifies it, and passes an ended one to a callback that
 * reports it to an outbox and records it through the launch tracker. The late sweep and the
 * clean-up launcher are coroutines that first wait for a launch-state publication; the sweep then
 * reads the stored attempt to decide whether to run. The phase follower runs until its status
 * channel or the effects are gone.
 */
#include "core/app/housekeeping.hpp"

#include <system_error>
#include <thread>

#include "core/analytics/health/root_outbox.hpp"
#include "core/app/assembly/tasks.hpp"
#include "core/app/tracker.hpp"
#include "core/log/log.hpp"
#include "core/store/generation.hpp"
#include "core/rt/thread_name.hpp"
#include "core/updater/intent/classify.hpp"
#include "core/updater/intent/settle.hpp"

namespace desktop_core::app::assembly {

namespace cs = store::config_store;
namespace ls = store::launch_state;

std::expected<import::generation_writer::SeedApplication, import::generation_writer::SeedApplyError>
apply_fallback_seed_job(const std::filesystem::path& data_dir, std::string_view generation_id,
                        const store::config_store::WallClock& clock) {
  return import::generation_writer::apply_fallback_seed_file(store::generation::generation_dir(data_dir, generation_id),
                                                             clock);
}

std::expected<std::shared_ptr<cs::ConfigStore>, cs::ConfigStoreError> open_config_store(
    const std::filesystem::path& generation_dir, const cs::WallClock& clock) {
  auto opened = cs::open(generation_dir, clock);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<cs::ConfigStore> store = std::move(*opened);
  // The store is returned whether or not the migration worked; only a failed open reaches the
  // caller as an error.
  if (auto migrated = cs::migrate_settings(*store); !migrated) {
    const std::string error = migrated.error().display();
    VQ_WARN(kLogTarget, "the desktop settings could not be migrated", {"error", error});
  }
  const cs::PruneCount pruned = cs::prune_quarantine(generation_dir, clock.now_ms());
  if (pruned.deleted > 0) VQ_INFO(kLogTarget, "old quarantine copies removed", {"deleted", pruned.deleted});
  return store;
}

namespace {

namespace intent = updater::intent;

// Lets the intent's settlement write through the launch tracker. It keeps a plain reference, so
// the tracker must outlive it.
class TrackerRecorder final : public intent::AttemptRecorder {
 public:
  explicit TrackerRecorder(tracker::LaunchTracker& tracker) : tracker_(tracker) {}
  std::expected<void, util::io::IoError> set_update_attempt(const ls::InstallIntent& attempt) override {
    auto written = tracker_.set_update_attempt(attempt);
    if (written) return {};
    // An I/O error inside the tracker's error is passed on unchanged. A refusal without one is
    // wrapped as kind Other, so its text survives for the caller.
    if (written.error().io) return std::unexpected(*written.error().io);
    return std::unexpected(util::io::IoError(util::io::ErrorKind::Other, written.error().display()));
  }

 private:
  tracker::LaunchTracker& tracker_;
};

// Used when the analytics are on but no root outbox was given. It answers success with no_event,
// so the missing outbox is not taken for a failed report.
class NoEventOutbox final : public intent::RootOutbox {
 public:
  std::expected<Recorded, util::io::IoError> record_attempt(const ls::InstallIntent&, intent::AttemptClass) override {
    return Recorded::no_event;
  }
};

// Turns a classified attempt into an analytics event and stores it in the root outbox. It owns its
// copy of the settings.
class SettingsRootOutbox final : public intent::RootOutbox {
 public:
  explicit SettingsRootOutbox(analytics::AnalyticsSettings settings) : settings_(std::move(settings)) {}
  std::expected<Recorded, util::io::IoError> record_attempt(const ls::InstallIntent& attempt,
                                                            intent::AttemptClass attempt_class) override {
    namespace health = analytics::health;
    health::AttemptOutcome outcome;
    outcome.attempt_id = attempt.attempt_id;
    outcome.from_version = attempt.from;
    outcome.to_version = attempt.to;
    switch (attempt_class) {
      case intent::AttemptClass::installed: outcome.kind = health::AttemptOutcome::Kind::installed; break;
      case intent::AttemptClass::not_applied:
        outcome.kind = health::AttemptOutcome::Kind::failed;
        outcome.code = analytics::UpdateFailureCode::not_applied;
        break;
      case intent::AttemptClass::launch_failed:
        outcome.kind = health::AttemptOutcome::Kind::failed;
        outcome.code = analytics::UpdateFailureCode::launch_failed;
        break;
      // Takes the classes that are not an ended attempt. settle_at_start never passes one of them
      // to its callback.
      default: outcome.kind = health::AttemptOutcome::Kind::unknown; break;
    }
    const std::optional<analytics::DesktopEvent> event = health::report_update_attempt(settings_, outcome);
    // Having no event to record is a success; only a failed write below is an error.
    if (!event) return Recorded::no_event;
    auto written = health::record_in_root_outbox(settings_, *event);
    if (!written) return std::unexpected(util::io::IoError(util::io::ErrorKind::Other, written.error().display()));
    return Recorded::recorded;
  }

 private:
  const analytics::AnalyticsSettings settings_;
};

}  // namespace

std::unique_ptr<intent::AttemptRecorder> tracker_recorder(tracker::LaunchTracker& tracker) {
  return std::make_unique<TrackerRecorder>(tracker);
}

std::shared_ptr<intent::RootOutbox> root_outbox_of(analytics::AnalyticsSettings settings) {
  return std::make_shared<SettingsRootOutbox>(std::move(settings));
}

SettleAttempt settle_reported(std::shared_ptr<tracker::LaunchTracker> tracker, StartReportSink sink) {
  std::shared_ptr<intent::RootOutbox> outbox = sink.root_outbox;
  // Guarantees a non-null outbox, because its raw pointer goes into the report sink below when the
  // analytics are on.
  if (!outbox) outbox = std::make_shared<NoEventOutbox>();
  // The callback shares ownership of the tracker and the outbox, so both live as long as it does.
  // The recorder and the sink are made for each call and only borrow them. With the analytics off,
  // the outbox is left unused even if one was given.
  return [tracker = std::move(tracker), off = sink.analytics_off, outbox = std::move(outbox)](
             const ls::InstallIntent& attempt, intent::AttemptClass attempt_class) {
    TrackerRecorder recorder(*tracker);
    const intent::ReportSink reports =
        off ? intent::ReportSink(intent::AnalyticsOff{}) : intent::ReportSink(outbox.get());
    // The start reads the stored attempt once: the classified attempt is the stored one.
    return intent::settle_attempt(recorder, reports, attempt_class, attempt, attempt, [] { return true; })
        .has_value();
  };
}

AttemptSettler reporting_settler(StartReportSink sink) {
  return [sink = std::move(sink)](tracker::LaunchTracker& tracker, std::string_view version, std::uint64_t now_ms) {
    // shared_from_this requires that a shared_ptr already owns the tracker; otherwise it throws
    // std::bad_weak_ptr. The sink is copied, not moved, so the settler can be called again.
    return settle_at_start(tracker, version, now_ms, settle_reported(tracker.shared_from_this(), sink));
  };
}

SettleOutcome settle_at_start(tracker::LaunchTracker& tracker, std::string_view version, std::uint64_t now_ms,
                              const SettleAttempt& settle) {
  using updater::intent::AttemptClass;
  // Read once: the same copy is classified, handed to the callback, or returned as still open.
  std::optional<ls::InstallIntent> attempt = tracker::read_launch_state(tracker).install_intent;
  const AttemptClass found = updater::intent::classify_attempt(attempt, version, now_ms);
  switch (found) {
    case AttemptClass::none:
      return {};
    // A hand-off stamped after now (the clock was set back) is neither settled nor reported: it counts as open
    // until the clock passes its window, as open_attempt says.
    case AttemptClass::unknown:
    case AttemptClass::still_open:
      return {std::move(attempt), SettleOutcome::nothing};
    case AttemptClass::installed:
    case AttemptClass::not_applied:
    case AttemptClass::launch_failed:
      // The dereference relies on these classes being given only when an attempt is present. An
      // empty callback or one that answers false yields the same outcome as no attempt: nothing
      // open, nothing settled.
      if (!settle || !settle(*attempt, found)) return {};
      // launch_failed is folded into not_applied here; only the callback sees the difference. For
      // example, a settled launch_failed gives an empty open and kind not_applied.
      return {std::nullopt, found == AttemptClass::installed ? SettleOutcome::installed : SettleOutcome::not_applied};
  }
  return {};
}

asio::awaitable<void> refresh_on_phase(rt::WatchReceiver<updater::machine::UpdaterStatus> status,
                                       std::weak_ptr<effects::Effects> weak) {
  // The receiver counts only the changes after its subscription.
  for (;;) {
    if (co_await status.changed() != rt::WaitStatus::ready) co_return;
    // Marked before the refresh, so that a status published while the effects are redrawing still
    // counts as a new change in the next round.
    status.mark_seen();
    // Locked anew in each round and released at its end, so waiting for a change does not keep the
    // effects alive.
    const std::shared_ptr<effects::Effects> effects = weak.lock();
    if (!effects) co_return;
    effects->render_tray();
    effects->refresh_dashboard();
  }
}

asio::awaitable<void> late_sweep(std::string version, std::shared_ptr<tracker::LaunchTracker> tracker,
                                 std::shared_ptr<const cs::WallClock> clock, util::service::Service<UpdaterHost> updater,
                                 rt::WatchReceiver<std::uint8_t> published) {
  co_await tracker::wait_published(std::move(published));
  std::optional<ls::InstallIntent> attempt;
  // Read after the wait, so the decision rests on the launch state as it stands after the
  // publication. Without a tracker the attempt stays empty.
  if (tracker) attempt = tracker::read_launch_state(*tracker).install_intent;
  if (updater::intent::open_attempt(attempt, version, clock->now_ms())) {
    VQ_INFO(kLogTarget, "updater: an attempt waits; the late sweep is skipped", {"code", "attempt_waits"});
    co_return;
  }
  co_await updater->sweep(1);
}

ThreadStarter detached_thread_starter() {
  return [](std::function<void()> body) {
    // The thread constructor reports a lack of resources as std::system_error, which becomes
    // false. In that case the body never runs.
    try {
      std::thread([body = std::move(body)] {
        rt::set_current_thread_name("electron-cleanup");
        // An exception that left the thread's function would end the whole process through
        // std::terminate.
        try {
          body();
        } catch (...) {
          // A failed pass ends only its own thread.
        }
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
}

asio::awaitable<void> launch_electron_cleanup(rt::WatchReceiver<std::uint8_t> published,
                                              std::shared_ptr<electron_cleanup::run::PassRunner> cleanup,
                                              ThreadStarter start_thread) {
  // The wait comes before the null check, so a call without a runner also finishes only after the
  // publication.
  co_await tracker::wait_published(std::move(published));
  if (!cleanup) co_return;
  // The lambda holds its own shared_ptr: the thread is detached and may outlive this coroutine,
  // and the runner must last until its pass ends.
  const bool started = start_thread([cleanup] { cleanup->run_pass(); });
  if (!started) VQ_WARN(kLogTarget, "electron cleanup: its thread could not be started");
}

}  // namespace desktop_core::app::assembly
