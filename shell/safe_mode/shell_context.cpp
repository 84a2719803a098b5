#include "shell/safe_mode/shell_context.hpp"

#include <utility>

namespace velquarin_desktop_lib::safe_mode {

namespace effects = desktop_core::app::effects;

desktop_core::ui::TrayModel safe_mode_tray_model(const SafeModeState& state, bool updates_supported) {
  desktop_core::ui::TrayModel model;
  model.language = state.language;
  model.updates_supported = updates_supported;
  model.mode = state.unreadable ? 1 : 0;
  return model;
}

std::shared_ptr<const SafeModeContext> safe_mode_context(const wiring::WiringContext& wiring,
                                                         std::shared_ptr<lifecycle::Lifecycle> lifecycle,
                                                         std::function<void(std::uint8_t)> exit_request) {
  auto ctx = std::make_shared<SafeModeContext>();
  ctx->executor = wiring.runtime.executor;
  ctx->pool = wiring.runtime.blocking;
  ctx->clock = wiring.clock;
  ctx->data_dir = wiring.data_dir;
  ctx->lifecycle = std::move(lifecycle);
  ctx->wall_clock_ms = [] { return desktop_core::store::config_store::system_wall_clock()->now_ms(); };
  ctx->system_locale = [] { return wiring::system_locale(); };
  // The language code of the locale ("de-DE" gives "de"); English when the locale tells none.
  ctx->language_for = [](std::string_view locale) {
    const std::string_view code = locale.substr(0, locale.find_first_of("-_."));
    return code.size() == 2 ? std::string(code) : std::string("en");
  };
  const bool updates = wiring.updater && wiring.updater->supported();
  if (auto ui = wiring.ui) {
    ctx->shell.render_tray = [ui, updates](const SafeModeState& state) {
      ui->render_tray(safe_mode_tray_model(state, updates));
    };
  }
  if (auto notices = wiring.notices) {
    ctx->shell.notify = [notices](std::string_view key, std::string_view language) {
      effects::NoticeRequest request;
      request.kind = key == "desktop.notification.store_damaged" ? effects::NoticeRequest::Kind::store_damaged
                                                                  : effects::NoticeRequest::Kind::install_failed;
      notices->show(request, language);
    };
  }
  if (auto shown = wiring.when_tray_shown) {
    ctx->shell.on_tray_created = [shown](std::function<void(bool)> callback) {
      shown([callback = std::move(callback)] { callback(true); });
    };
  }
  using Form = wiring::AnalyticsView::Form;
  switch (wiring.analytics.form) {
    case Form::off: ctx->analytics.form = AnalyticsPorts::Form::off; break;
    case Form::client: ctx->analytics.form = AnalyticsPorts::Form::present; break;
    case Form::not_built:
      ctx->analytics.form = AnalyticsPorts::Form::not_built;
      // This build has no app_start event builder: the event is declined, which is not a failed write.
      ctx->analytics.record_safe_start = [](const SafeStartReport&) { return true; };
      break;
  }
  ctx->updater = wiring.updater;
  ctx->exit_request = std::move(exit_request);
  return ctx;
}

}  // namespace velquarin_desktop_lib::safe_mode
