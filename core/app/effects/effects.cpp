/*
 * Turns requests from the core into calls on the UI, notice and analytics ports. Port calls go
 * through a guard that logs a failure and drops it, while reads of the state source happen outside
 * that guard. Longer operations run as spawned tasks whose failure comes back as a plain false.
 * Tray renders share one mutex and the last worker status has another, so neither waits for the
 * other.
 */
#include "core/app/effects/effects.hpp"

#include "core/log/log.hpp"

namespace desktop_core::app::effects {

rt::PanicNote effect_note(std::string_view name) {
  return rt::PanicNote{kLogTarget, "an app effect panicked", {{"what", std::string(name)}}};
}

void log_operation_lost(std::string_view name) {
  VQ_WARN(kLogTarget, "an app operation panicked or was cancelled", {"what", name});
}

asio::awaitable<bool> run_operation_void(std::string_view name, const rt::Executor& runtime,
                                         asio::awaitable<void> operation) {
  // The copy lives in the coroutine frame, so the log line after the join does not depend on the
  // caller's text still being there.
  const std::string what(name);
  auto task = rt::spawn(runtime, detail::caught_void(std::move(operation)), effect_note(what));
  auto outcome = co_await task.join();
  // Two layers can fail: an empty outcome means the join gave no result, and a false inside it
  // means caught_void swallowed an exception. Both are logged and answer false.
  if (outcome && *outcome) co_return true;
  log_operation_lost(what);
  co_return false;
}

asio::awaitable<void> done_result() { co_return; }

namespace {

class NullUi final : public UiPort {
 public:
  void render_tray(const i18n::TrayModel&) override {}
  void refresh_dashboard() override {}
};

class NullNotices final : public NoticeBackend {
 public:
  void show(const NoticeRequest&, std::string_view) override {}
};

}  // namespace

std::shared_ptr<UiPort> UiPort::null_object() { return util::service::shared_null<UiPort, NullUi>(); }
std::shared_ptr<NoticeBackend> NoticeBackend::null_object() {
  return util::service::shared_null<NoticeBackend, NullNotices>();
}

std::shared_ptr<Effects> Effects::create(rt::Executor runtime, util::service::Service<UiPort> ui,
                                         std::shared_ptr<StateSource> state,
                                         util::service::Service<NoticeBackend> notices,
                                         util::service::Service<AnalyticsReports> analytics) {
  return std::make_shared<Effects>(std::move(runtime), std::move(ui), std::move(state), std::move(notices),
                                   std::move(analytics));
}

Effects::Effects(rt::Executor runtime, util::service::Service<UiPort> ui, std::shared_ptr<StateSource> state,
                 util::service::Service<NoticeBackend> notices, util::service::Service<AnalyticsReports> analytics)
    : runtime_(std::move(runtime)),
      ui_(std::move(ui)),
      state_(std::move(state)),
      notices_(std::move(notices)),
      analytics_(std::move(analytics)) {}

void Effects::render_tray() {
  // Renders from two threads (a worker event beside a settings change) reach the tray in the order they read the
  // state: otherwise the one that read the older state could be handed on last and stay shown.
  std::lock_guard lock(tray_render_mutex_);
  const i18n::TrayModel model = state_->tray_model();
  run_effect("render_tray", [&] { ui_->render_tray(model); });
}

void Effects::refresh_dashboard() {
  run_effect("refresh_dashboard", [&] { ui_->refresh_dashboard(); });
}

void Effects::notice(const NoticeRequest& request) {
  // Read before the guard starts: an exception from the state source reaches the caller, one from
  // the backend does not.
  const std::string language = state_->tray_model().language;
  run_effect("notice", [&] { notices_->show(request, language); });
}

std::string Effects::language() { return state_->tray_model().language; }

void Effects::worker_error(sv::WorkerErrorCode code) {
  run_effect("worker_error", [&] { analytics_->report_worker_error(code); });
}

void Effects::funnel(analytics::funnel::FunnelEvent event) {
  // Catches by itself instead of using run_effect, so that the log line can carry the event's
  // name.
  try {
    analytics_->record_funnel(event);
  } catch (...) {
    VQ_WARN(kLogTarget, "the funnel sink panicked; the rest of the notifications still run",
            {"event", analytics::funnel::name(event)});
  }
}

std::uint8_t Effects::swap_last_status(std::uint8_t status) {
  // Store and read are one step under the lock, so two concurrent callers cannot both get the same
  // earlier entry. Calls with 1 and then 2 answer 255 and then 1.
  std::lock_guard lock(status_mutex_);
  return std::exchange(last_status_, status);
}

}  // namespace desktop_core::app::effects
