/*
 * Builds the context that run_safe_mode reads, out of the wiring of the start. Each port becomes a
 * callable that captures copies or shared handles instead of the wiring itself, because it may run
 * later and on another thread. Analytics ports follow the form of the client slot, and tray
 * actions come as a factory that run_safe_mode calls once the state and the tracker are known.
 */
#include "shell/safe_mode/shell_context.hpp"

#include <utility>

#include "core/analytics/client.hpp"
#include "core/analytics/event_id.hpp"
#include "core/analytics/health/root_outbox.hpp"
#include "core/analytics/health/start.hpp"
#include "core/app/assembly/assemble.hpp"
#include "core/app/effects/tray_actions.hpp"
#include "core/app/tracker.hpp"
#include "core/i18n/languages.hpp"
#include "shell/wiring/tray_clicks.hpp"

namespace velquarin_desktop_lib::safe_mode {

namespace effects = desktop_core::app::effects;
namespace ta = desktop_core::app::effects::tray_actions;
namespace an = desktop_core::analytics;

namespace {

// A safe start's facts: mode safe, its reason, the tracker's launch id and, with it, its streak.
an::StartFacts safe_start_facts(const SafeStartReport& report) {
  an::StartFacts facts;
  facts.launch_id = report.launch_id;
  // The flag tells a counted streak of 0 from a missing one, since both leave facts.streak at 0. A
  // streak without a launch id also counts as unknown, though its number is still copied.
  facts.streak_known = report.launch_id.has_value() && report.streak.has_value();
  facts.streak = report.streak.value_or(0);
  facts.mode = an::StartMode::safe;
  facts.reason = report.reason;
  return facts;
}

// The analytics of a safe start over the start's client slot: without a client the root writer records the
// launch; with one, the root client's begin does (never both).
AnalyticsPorts analytics_ports(const wiring::WiringContext& wiring, std::weak_ptr<lifecycle::Lifecycle> life) {
  AnalyticsPorts ports;
  using Form = wiring::AnalyticsSlot::Form;
  switch (wiring.analytics.form()) {
    case Form::off: ports.form = AnalyticsPorts::Form::off; break;
    case Form::client: ports.form = AnalyticsPorts::Form::present; break;
    case Form::not_built: ports.form = AnalyticsPorts::Form::not_built; break;
  }
  const std::filesystem::path data_dir = wiring.data_dir;
  // Captures a clone of the slot and a copy of the path, so the job can run on the pool without
  // referring to the wiring.
  ports.record_safe_start = [slot = wiring.analytics.clone(), data_dir](const SafeStartReport& report) {
    auto settings = wiring::build_analytics_settings(slot, data_dir);
    // Without settings there is nothing to write. The answer is true because run_safe_mode takes
    // false as a failed write and logs a warning.
    if (!settings) return true;
    an::RecorderContext context{std::move(*settings), report.launch_id, report.streak.value_or(0)};
    const std::optional<an::DesktopEvent> event = an::health::report_app_start(context, safe_start_facts(report));
    if (!event) return true;  // no event to record: nothing is lost
    // Only success or failure goes back; the details of an error are dropped here.
    return an::health::record_in_root_outbox(context.settings, *event).has_value();
  };
  ports.read_identity = [data_dir]() -> std::optional<AnalyticsIdentity> {
    std::optional<an::Device> device = an::health::read_cached_device(data_dir);
    // No cached device means no identity, and begin then passes on an empty device.
    if (!device) return std::nullopt;
    return AnalyticsIdentity{std::move(device->device_id), device->cohort_bucket};
  };
  ports.build_root_outbox = [slot = wiring.analytics.clone(), data_dir, runtime = wiring.runtime,
                             clock = wiring.clock]() -> std::shared_ptr<an::AnalyticsPort> {
    return wiring::build_root_outbox(slot, data_dir, runtime, clock);
  };
  // The lifecycle is held weakly, so this port alone does not keep it alive. The lock taken in the
  // body holds it for the length of the call.
  ports.begin = [life](const std::shared_ptr<an::AnalyticsPort>& port, const std::optional<AnalyticsIdentity>& identity,
                       const SafeStartReport& report) {
    const auto client = std::dynamic_pointer_cast<an::AnalyticsClient>(port);
    const auto held = life.lock();
    // The port type is general but begin_in_safe_mode needs the concrete client. A null port,
    // another implementation or an ended lifecycle makes this a quiet no-op, and no start is
    // recorded through this path.
    if (!client || !held) return;
    std::optional<an::Device> device;
    if (identity) {
      // A bucket that came with the identity is kept; if it is missing, one is computed from the
      // device id.
      device = an::Device{identity->device_id,
                          identity->bucket.value_or(an::cohort_bucket(identity->device_id))};
    }
    desktop_core::app::assembly::PartRegistry parts(*held);
    an::begin_in_safe_mode(*client, parts, std::move(device), safe_start_facts(report));
  };
  return ports;
}

}  // namespace

// The safe-mode tray's click handler: the update check (through the updater's operation port, the null one in a
// build without an updater) with its dialogs through the shell's, the pages, the retry (armed through the tracker
// for a Counter start) and quit.
TrayActionsFactory tray_actions(rt::Executor executor, rt::BlockingPool* pool,
                                std::function<void(std::uint8_t)> exit_request,
                                std::function<void(std::uint8_t, const std::string&)> open_page,
                                std::shared_ptr<ta::TrayDialogs> dialogs,
                                desktop_core::util::service::Service<ta::OperationPort> operations) {
  // There are two stages: the outer callable gets the state and tracker of this start, and the
  // handler it returns runs for each click. Both capture by value, so neither depends on the
  // arguments of this function staying alive.
  return [executor, pool, exit_request, open_page, dialogs, operations](SafeModeState state,
                                        std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker,
                                        std::shared_ptr<InstallFlowCell>) -> TrayClickHandler {
    ta::ClickContext handles;
    handles.runtime = executor;
    handles.pool = pool;
    handles.language = state.language;
    handles.dialogs = dialogs;
    handles.operations = operations;
    handles.follow_up = ta::FollowUpPort::page_opener(open_page);
    handles.target = state.language;
    const ta::SafeModeTrayContext context = ta::SafeModeTrayContext::create(std::move(handles));
    ta::SafeModeClickPorts ports;
    ports.exit_request = exit_request;
    ports.open_page = open_page;
    // Set for a start with a tracker and left empty otherwise. The captured pointer keeps the
    // tracker alive as long as the shell holds the handler, and the click code learns only whether
    // arming succeeded.
    if (tracker) ports.arm_retry = [tracker] { return tracker->arm_safe_mode_retry().has_value(); };
    return [context, ports](std::string_view item) { ta::on_safe_mode_click(context, ports, item); };
  };
}

desktop_core::i18n::TrayModel safe_mode_tray_model(const SafeModeState& state, bool updates_supported) {
  desktop_core::i18n::TrayModel model;
  model.language = state.language;
  model.updates_supported = updates_supported;
  using desktop_core::i18n::TrayMode;
  // The unreadable flag alone picks the mode, as it does for the status and tooltip keys of
  // SafeModeState, so tray and texts agree.
  model.mode = state.unreadable ? TrayMode::FallbackUnreadable : TrayMode::SafeMode;
  return model;
}

std::shared_ptr<const SafeModeContext> safe_mode_context(const wiring::WiringContext& wiring,
                                                         std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                                         std::function<void(std::uint8_t)> exit_request,
                                                         std::function<void(TrayClickHandler)> set_tray_click_handler) {
  auto ctx = std::make_shared<SafeModeContext>();
  ctx->executor = wiring.runtime.executor;
  ctx->pool = wiring.runtime.blocking;
  ctx->clock = wiring.clock;
  ctx->data_dir = wiring.data_dir;
  // The parameter is empty after this move; the code below has to read ctx->lifecycle, as the
  // analytics ports do.
  ctx->lifecycle = std::move(lifecycle);
  ctx->wall_clock_ms = [] { return desktop_core::store::config_store::system_wall_clock()->now_ms(); };
  ctx->system_locale = [] { return desktop_core::i18n::system_locale(); };
  ctx->language_for = [](std::string_view locale) {
    // The nullopt leaves the locale as the only input to the choice of language.
    return std::string(desktop_core::i18n::resolve_language(std::nullopt, locale));
  };
  // Read once here, so every redraw by the retry task shows the same update entries. The wiring
  // must hold an updater at this point.
  const bool updates = wiring.updater->supported();
  ctx->shell.render_tray = [ui = wiring.ui, updates](const SafeModeState& state) {
    ui->render_tray(safe_mode_tray_model(state, updates));
  };
  ctx->shell.notify = [notices = wiring.notices](std::string_view key, std::string_view language) {
    effects::NoticeRequest request;
    // Any key other than the store-damaged one is shown as a failed install. That fits the two
    // keys run_safe_mode sends; a third key would need its own case here.
    request.kind = key == "desktop.notification.store_damaged" ? effects::NoticeRequest::Kind::store_damaged
                                                                : effects::NoticeRequest::Kind::install_failed;
    notices->show(request, language);
  };
  ctx->shell.on_tray_created = wiring.on_tray_created;
  ctx->analytics = analytics_ports(wiring, ctx->lifecycle);
  ctx->shell.set_tray_click_handler = std::move(set_tray_click_handler);
  ctx->updater = wiring.updater;
  ctx->tray_actions =
      tray_actions(ctx->executor, ctx->pool, exit_request, wiring.open_page, ta::TrayDialogs::over(wiring.dialogs),
                   wiring::tray_updater(wiring.updater, wiring.runtime.executor, nullptr).operations);
  // Carries no check of its own: run_safe_mode calls it only when the shell reports the tray as
  // shown and a tracker is held.
  ctx->report_tray_up = [](desktop_core::app::tracker::LaunchTracker& tracker) { tracker.report_safe_tray_up(); };
  ctx->exit_request = std::move(exit_request);
  return ctx;
}

}  // namespace velquarin_desktop_lib::safe_mode
