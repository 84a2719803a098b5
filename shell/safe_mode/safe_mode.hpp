#pragma once

// Safe mode: the reduced start that runs instead of the core assembly when a normal start cannot go on. It keeps
// the process alive with its own tray (rendered up to three times, 1 s apart, until the shell confirms it),
// records the safe start for analytics, settles a stored update attempt (after too many unstable launches only),
// binds the updater without notices and consumes second-launch requests. No worker, no bridges, no dashboard.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app/app.hpp"
#include "core/app/assembly/ports.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/util/service.hpp"
#include "shell/safe_mode/reason.hpp"

namespace velquarin_desktop_lib::safe_mode {

namespace asio = boost::asio;
namespace rt = desktop_core::rt;
namespace lifecycle = desktop_core::app::lifecycle;
using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "velquarin_desktop_lib::safe_mode";
inline constexpr unsigned kTrayAttempts = 3;
inline constexpr rt::Duration kTrayPause = 1s;
inline constexpr rt::Duration kRecordWaitCap = 3s;
inline constexpr rt::Duration kUpdaterCloseCap = 2s;
// The exit adapter's request kind of a safe start whose tray never came up.
inline constexpr std::uint8_t kTrayExitRequest = 4;

// What the safe-mode tray is drawn from.
struct SafeModeState {
  std::string language;
  bool unreadable = false;  // Fallback "unreadable": the tray shows the fallback_unreadable texts

  std::string_view status_key() const;   // "desktop.tray.safe_mode_status" or the fallback_unreadable one
  std::string_view tooltip_key() const;  // "desktop.tray.safe_mode_tooltip" or the fallback_unreadable one
};

// The app_start content of a safe start: mode safe, no config outcome.
struct SafeStartReport {
  std::uint8_t reason = 0;                 // safe_reason_number
  std::optional<std::uint32_t> streak;     // Counter: the tracker's unstable streak
  std::optional<std::string> launch_id;    // Counter: the launch id the tracker holds
};

struct AnalyticsIdentity {
  std::string device_id;
  std::optional<std::uint8_t> bucket;
};

// What the update attempt's settlement answers.
struct SettleAnswer {
  bool notice_due = false;  // the update-install-failed notice
  std::optional<std::string> text;
};

// The set-once cell of the safe-mode app handle that the tray's safe-mode actions read. Thread-safe.
class InstallFlowCell {
 public:
  // Keeps the first app; answers false for a later one.
  bool offer(desktop_core::app::App app);
  std::optional<desktop_core::app::App> get() const;

 private:
  mutable std::mutex lock_;
  std::optional<desktop_core::app::App> app_;  // guarded by lock_
};

using TrayClickHandler = std::function<void(std::string_view item)>;

// The shell handle's operations that safe mode uses. Callable from runtime threads.
struct ShellPorts {
  std::function<void(const SafeModeState&)> render_tray;                           // the UI port
  std::function<void(std::string_view key, std::string_view language)> notify;     // the notification backend
  std::function<void(TrayClickHandler)> set_tray_click_handler;
  // The callback runs with true at once when the tray icon was shown, else once it first is; never after a failure.
  std::function<void(std::function<void(bool created)>)> on_tray_created;
};

// The analytics client's form and the jobs over it.
struct AnalyticsPorts {
  enum class Form : std::uint8_t { off, not_built, present };
  Form form = Form::off;
  // Blocking: writes app_start into launch-analytics.json; false when it could not. Empty: this build has no
  // event to record, so nothing is written and nothing is lost.
  std::function<bool(const SafeStartReport&)> record_safe_start;
  // Blocking: this device's identity from the launch state.
  std::function<std::optional<AnalyticsIdentity>()> read_identity;
  // The root outbox over launch-analytics.json; null when it cannot be built.
  std::function<std::shared_ptr<desktop_core::analytics::AnalyticsPort>()> build_root_outbox;
  // Begins analytics in safe mode; records app_start itself.
  std::function<void(const std::shared_ptr<desktop_core::analytics::AnalyticsPort>&,
                     const std::optional<AnalyticsIdentity>&, const SafeStartReport&)>
      begin;
};

// Who the tray's safe-mode actions reach: the state, for Counter the tracker and the install-flow cell.
using TrayActionsFactory = std::function<TrayClickHandler(
    SafeModeState, std::shared_ptr<desktop_core::app::tracker::LaunchTracker>, std::shared_ptr<InstallFlowCell>)>;

// What safe mode reads of the start context. Built once, shared read-only.
struct SafeModeContext {
  rt::Executor executor;
  rt::BlockingPool* pool = nullptr;
  std::shared_ptr<rt::Clock> clock;
  std::filesystem::path data_dir;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle;
  std::function<std::uint64_t()> wall_clock_ms;
  std::function<std::string()> system_locale;
  std::function<std::string(std::string_view locale)> language_for;  // from the locale alone
  ShellPorts shell;
  AnalyticsPorts analytics;
  desktop_core::util::service::Service<desktop_core::app::assembly::UpdaterHost> updater;
  std::function<void(std::uint8_t kind)> exit_request;                // the install flow's exit adapter
  TrayActionsFactory tray_actions;
  // Counter: settles the stored update attempt (blocking).
  std::function<SettleAnswer()> settle_attempt;
  // Counter: tells the tracker, once, that the safe-mode tray came up.
  std::function<void(desktop_core::app::tracker::LaunchTracker&)> report_tray_up;
  // Counter: puts the safe-mode app into the start context's install-flow slot.
  std::function<void(desktop_core::app::App)> put_install_flow;
  unsigned tray_attempts = kTrayAttempts;
  rt::Duration tray_pause = kTrayPause;
};

// Renders the tray from `state` under a panic guard: WARN "a UI adapter panicked; the start goes on" what=<what>.
void guarded_ui_call(std::string_view what, const std::function<void(const SafeModeState&)>& render,
                     const SafeModeState& state);

// Registers the tray-created callback and spawns the retry task.
void create_tray(const SafeModeContext& context, SafeModeState state);

// The tray retry task. `attempts` 0 counts as 1. Reads `created` after each pause; renders again while it is
// clear; after the last pause without it logs WARN and asks `exit_request(4)`.
asio::awaitable<void> retry_tray(std::function<void(const SafeModeState&)> render, SafeModeState state,
                                 std::function<void(std::uint8_t)> exit_request, std::shared_ptr<rt::Clock> clock,
                                 std::shared_ptr<std::atomic<std::uint8_t>> created, unsigned attempts,
                                 rt::Duration pause);

// The writer side of a record cell is held by a blocking job; the waiter is a teardown.
struct RecordCell {
  rt::WatchSender<std::uint8_t> filled;  // 1 once the job has ended
  rt::WatchReceiver<std::uint8_t> waiter;
  static RecordCell make();
};

// Waits until the cell is filled (or its writer is gone), for `share` but at most 3 s. Answers true when the
// wait ran out (WARN "the record of the safe start did not finish in time").
asio::awaitable<bool> record_within(rt::WatchReceiver<std::uint8_t> cell, rt::Duration share,
                                    std::shared_ptr<rt::Clock> clock);

// The updater's notice hook: DEBUG "safe mode shows no updater notice" and nothing shown.
void no_updater_notice();

// The safe-mode started app: the updater and the root outbox, kept by the lifecycle until the exit.
class SafeApp final : public lifecycle::ExitRunner {
 public:
  SafeApp(desktop_core::util::service::Service<desktop_core::app::assembly::UpdaterHost> updater,
          desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort> root_outbox)
      : updater_(std::move(updater)), root_outbox_(std::move(root_outbox)) {}
  // Drains the updater (at most 2 s) and flushes the root outbox with what is left.
  asio::awaitable<std::uint8_t> start(std::shared_ptr<lifecycle::ClosingFlags> flags,
                                      std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget) override;
  const desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort>& root_outbox() const {
    return root_outbox_;
  }

 private:
  desktop_core::util::service::Service<desktop_core::app::assembly::UpdaterHost> updater_;
  desktop_core::util::service::Service<desktop_core::analytics::AnalyticsPort> root_outbox_;
};

// The safe-mode app handle (Counter): a service set with no-op services in the places of the core's.
desktop_core::app::App build_safe_app(const SafeModeContext& context, std::string settlement_text);

// The whole safe-mode run. Never fails: every failure inside is logged and the run goes on.
asio::awaitable<std::unique_ptr<lifecycle::ExitRunner>> run_safe_mode(SafeModeReason reason,
                                                                      std::shared_ptr<const SafeModeContext> context);

}  // namespace velquarin_desktop_lib::safe_mode
