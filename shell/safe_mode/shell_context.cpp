#include "shell/safe_mode/shell_context.hpp"

#include <utility>

#include "core/app/effects/tray_actions.hpp"
#include "core/app/tracker.hpp"
#include "core/i18n/languages.hpp"

namespace velquarin_desktop_lib::safe_mode {

namespace effects = desktop_core::app::effects;
namespace ta = desktop_core::app::effects::tray_actions;

// The safe-mode tray's click handler: the update check (through the updater's operation port, the null one in a
// build without an updater), the pages, the retry (armed through the tracker for a Counter start) and quit.
TrayActionsFactory tray_actions(rt::Executor executor, rt::BlockingPool* pool,
                                std::function<void(std::uint8_t)> exit_request,
                                std::function<void(std::uint8_t, const std::string&)> open_page) {
  return [executor, pool, exit_request, open_page](SafeModeState state,
                                        std::shared_ptr<desktop_core::app::tracker::LaunchTracker> tracker,
                                        std::shared_ptr<InstallFlowCell>) -> TrayClickHandler {
    ta::ClickContext handles;
    handles.runtime = executor;
    handles.pool = pool;
    handles.language = state.language;
    const ta::SafeModeTrayContext context = ta::SafeModeTrayContext::create(std::move(handles));
    ta::SafeModeClickPorts ports;
    ports.exit_request = exit_request;
    ports.open_page = open_page;
    if (tracker) ports.arm_retry = [tracker] { return tracker->arm_safe_mode_retry().has_value(); };
    return [context, ports](std::string_view item) { ta::on_safe_mode_click(context, ports, item); };
  };
}

desktop_core::i18n::TrayModel safe_mode_tray_model(const SafeModeState& state, bool updates_supported) {
  desktop_core::i18n::TrayModel model;
  model.language = state.language;
  model.updates_supported = updates_supported;
  using desktop_core::i18n::TrayMode;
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
  ctx->lifecycle = std::move(lifecycle);
  ctx->wall_clock_ms = [] { return desktop_core::store::config_store::system_wall_clock()->now_ms(); };
  ctx->system_locale = [] { return desktop_core::i18n::system_locale(); };
  ctx->language_for = [](std::string_view locale) {
    return std::string(desktop_core::i18n::resolve_language(std::nullopt, locale));
  };
  const bool updates = wiring.updater->supported();
  ctx->shell.render_tray = [ui = wiring.ui, updates](const SafeModeState& state) {
    ui->render_tray(safe_mode_tray_model(state, updates));
  };
  ctx->shell.notify = [notices = wiring.notices](std::string_view key, std::string_view language) {
    effects::NoticeRequest request;
    request.kind = key == "desktop.notification.store_damaged" ? effects::NoticeRequest::Kind::store_damaged
                                                                : effects::NoticeRequest::Kind::install_failed;
    notices->show(request, language);
  };
  ctx->shell.on_tray_created = wiring.on_tray_created;
  using Form = wiring::AnalyticsSlot::Form;
  switch (wiring.analytics.form()) {
    case Form::off: ctx->analytics.form = AnalyticsPorts::Form::off; break;
    case Form::client: ctx->analytics.form = AnalyticsPorts::Form::present; break;
    case Form::not_built:
      // This build has no app_start event builder: there is nothing to record.
      ctx->analytics.form = AnalyticsPorts::Form::not_built;
      break;
  }
  ctx->shell.set_tray_click_handler = std::move(set_tray_click_handler);
  ctx->updater = wiring.updater;
  ctx->tray_actions = tray_actions(ctx->executor, ctx->pool, exit_request, wiring.open_page);
  ctx->report_tray_up = [](desktop_core::app::tracker::LaunchTracker& tracker) { tracker.report_safe_tray_up(); };
  ctx->exit_request = std::move(exit_request);
  return ctx;
}

}  // namespace velquarin_desktop_lib::safe_mode
