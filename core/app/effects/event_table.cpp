/*
 * Maps worker events to effects. Each hook owns a shared handler, which locks its weak reference,
 * runs one of the functions below under a guard and lets go again. The effects called there have
 * guards of their own, so a failing UI port does not stop the calls after it. The last status kept
 * in the effects decides whether an error is new.
 */
#include "core/app/effects/event_table.hpp"

#include "core/log/log.hpp"

namespace desktop_core::app::effects {

namespace {

using sv::WorkerErrorCode;
using sv::WorkerStatus;

// Reports and redraws but shows no notice; notices come from on_status alone.
void on_error(const std::shared_ptr<Effects>& effects, WorkerErrorCode code) {
  VQ_INFO(kLogTarget, "the worker failed again", {"code", sv::error_code_name(code)});
  effects->worker_error(code);
  effects->render_tray();
  effects->refresh_dashboard();
}

void on_setup_progress(const std::shared_ptr<Effects>& effects, bool extension_connected, bool meet_joined) {
  effects->refresh_dashboard();
  if (extension_connected) effects->funnel(analytics::funnel::FunnelEvent::extension_connected);
  if (meet_joined) effects->funnel(analytics::funnel::FunnelEvent::meet_joined);
}

void on_status(const std::shared_ptr<Effects>& effects, WorkerStatus status, WorkerErrorCode code) {
  const auto now = static_cast<std::uint8_t>(status);
  // Swapped on every status, not just errors, so that leaving the error status and entering it
  // again counts as a new entry. For error, error, the second call finds error as the earlier
  // value and shows nothing.
  const std::uint8_t before = effects->swap_last_status(now);
  // Only an entry into the error status shows a notice; its text follows the state source at this moment.
  if (status == WorkerStatus::error && before != static_cast<std::uint8_t>(WorkerStatus::error)) {
    effects->notice(NoticeRequest::worker(effects->state().worker_state().code));
    // The report uses the code that came with the event, while the notice above uses the state
    // source's current code; the two can differ.
    if (code != WorkerErrorCode::none) effects->worker_error(code);
  }
  effects->render_tray();
  effects->refresh_dashboard();
}

void on_presence(const std::shared_ptr<Effects>& effects) {
  effects->render_tray();
  effects->refresh_dashboard();
}

}  // namespace

worker::supervisor::WorkerHooks worker_hooks(const std::shared_ptr<Effects>& effects) {
  using ErrorHandler = EffectHandler<WorkerErrorCode>;
  using ProgressHandler = EffectHandler<bool, bool>;
  using StatusHandler = EffectHandler<WorkerStatus, WorkerErrorCode>;
  using PresenceHandler = EffectHandler<>;
  // The hooks capture handlers built from this weak reference, so storing them does not keep the
  // effects alive.
  const std::weak_ptr<Effects> weak = effects;

  worker::supervisor::WorkerHooks hooks;
  auto error = std::make_shared<const ErrorHandler>(weak, "error", &on_error);
  hooks.error = [error](WorkerErrorCode code) { error->call(code); };
  auto progress = std::make_shared<const ProgressHandler>(weak, "setup_progress", &on_setup_progress);
  hooks.setup_progress = [progress](bool connected, bool joined) { progress->call(connected, joined); };
  auto status = std::make_shared<const StatusHandler>(weak, "status", &on_status);
  hooks.status = [status](WorkerStatus s, WorkerErrorCode code) { status->call(s, code); };
  auto presence = std::make_shared<const PresenceHandler>(weak, "presence", &on_presence);
  hooks.presence = [presence] { presence->call(); };
  return hooks;
}

}  // namespace desktop_core::app::effects
