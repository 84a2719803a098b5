#pragma once

// The tidying a start does without holding itself up: opening the configuration store with its settings
// migration and quarantine clean-up, the update-phase follower, the late sweep of the updater's leftovers and the
// launcher of the Electron clean-up thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/import/generation_writer.hpp"

#include "core/analytics/facts.hpp"
#include "core/app/assembly/ports.hpp"
#include "core/app/effects/effects.hpp"
#include "core/app/electron_cleanup/run.hpp"
#include "core/app/tracker.hpp"
#include "core/rt/watch.hpp"
#include "core/store/config_store.hpp"
#include "core/store/launch_state.hpp"
#include "core/updater/intent/classify.hpp"
#include "core/updater/intent/settle.hpp"
#include "core/updater/machine/status.hpp"

namespace desktop_core::app::assembly {

namespace asio = boost::asio;

// The start's fallback seed step: the seed file of the data directory's gen/<generation id> applied over its
// config.json (see import::generation_writer::apply_fallback_seed_file). Blocking.
std::expected<import::generation_writer::SeedApplication, import::generation_writer::SeedApplyError>
apply_fallback_seed_job(const std::filesystem::path& data_dir, std::string_view generation_id,
                        const store::config_store::WallClock& clock);

// Opens the store, migrates the desktop settings (a failure is logged WARN "the desktop settings could not be
// migrated" and dropped) and prunes old quarantine copies (INFO "old quarantine copies removed" with deleted).
// Blocks: run on the blocking pool.
std::expected<std::shared_ptr<store::config_store::ConfigStore>, store::config_store::ConfigStoreError>
open_config_store(const std::filesystem::path& generation_dir, const store::config_store::WallClock& clock);

// The outcome of settling the update attempt at the start.
struct SettleOutcome {
  enum Kind : std::uint8_t { installed = 0, not_applied = 1, nothing = 2 };
  std::optional<store::launch_state::InstallIntent> open;  // still open
  std::uint8_t kind = nothing;                             // bit 0: settled as not applied or launch failed
};

// Settles the attempt of the launch state with the running version and the time; run on the blocking pool.
using AttemptSettler =
    std::move_only_function<SettleOutcome(tracker::LaunchTracker&, std::string_view version, std::uint64_t now_ms)>;

// Settles one ended attempt: reports it (through the outbox it was bound with) and closes it in the launch state;
// answers whether the settlement completed.
using SettleAttempt =
    std::function<bool(const store::launch_state::InstallIntent&, updater::intent::AttemptClass)>;
// Where the start reports an ended attempt.
struct StartReportSink {
  bool analytics_off = false;
  // The launch's root outbox while the analytics are on; null: the outbox of a build without the attempt's event,
  // which records none.
  std::shared_ptr<updater::intent::RootOutbox> root_outbox;
};
// The launch's root outbox over the analytics settings: the attempt's closing event (none for a host the contract
// does not name or without a cached device) appended to launch-analytics.json. Blocking.
std::shared_ptr<updater::intent::RootOutbox> root_outbox_of(analytics::AnalyticsSettings settings);

// The intent's attempt recorder over the tracker's set_update_attempt (a refusal becomes an error of its text).
// `tracker` must outlive it.
std::unique_ptr<updater::intent::AttemptRecorder> tracker_recorder(tracker::LaunchTracker& tracker);

// Settles one ended attempt through the intent's settlement: reported to the sink, then closed in the launch state
// through the tracker. A report or a write that fails leaves the attempt open for the next start.
SettleAttempt settle_reported(std::shared_ptr<tracker::LaunchTracker> tracker, StartReportSink sink);
// The start's settler: settle_at_start with settle_reported over the tracker it is given.
AttemptSettler reporting_settler(StartReportSink sink);

// The start's settlement of the attempt an earlier process recorded: still open (answered with the attempt; also
// a hand-off stamped after now: the clock was set back, nothing can be judged, so nothing is settled and no
// failure is shown until the clock passes its window), installed or ended without the new version (settled), or
// nothing settled: no attempt, or a settlement that did not complete.
SettleOutcome settle_at_start(tracker::LaunchTracker& tracker, std::string_view version, std::uint64_t now_ms,
                              const SettleAttempt& settle);

// At every published change of the updater's status after the subscription: render_tray then refresh_dashboard,
// while the effects exist; ends with the effects or the status sender.
asio::awaitable<void> refresh_on_phase(rt::WatchReceiver<updater::machine::UpdaterStatus> status,
                                       std::weak_ptr<effects::Effects> effects);

// Waits for the launch state's next publication (or its sender's end); then skips with INFO "updater: an attempt
// waits; the late sweep is skipped" (code attempt_waits) while an attempt waits, else runs the updater's sweep 1.
asio::awaitable<void> late_sweep(std::string version, std::shared_ptr<tracker::LaunchTracker> tracker,
                                 std::shared_ptr<const store::config_store::WallClock> clock,
                                 util::service::Service<UpdaterHost> updater, rt::WatchReceiver<std::uint8_t> published);

// Starts `body` on a detached thread named "electron-cleanup"; false when the thread could not be made.
using ThreadStarter = std::function<bool(std::function<void()> body)>;
ThreadStarter detached_thread_starter();

// Waits like late_sweep, then runs the clean-up pass on its own thread, never joined. A thread that cannot be made
// is logged WARN "electron cleanup: its thread could not be started" and the pass skipped.
asio::awaitable<void> launch_electron_cleanup(rt::WatchReceiver<std::uint8_t> published,
                                              std::shared_ptr<electron_cleanup::run::PassRunner> cleanup,
                                              ThreadStarter start_thread = detached_thread_starter());

}  // namespace desktop_core::app::assembly
