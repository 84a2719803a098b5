/*
 * Gathers what the dashboard shows from the live parts in DashboardSources and turns it into a
 * document. dashboard_input runs the reads one after another into a single record, dashboard_state
 * passes that record to dashboard_view, and dashboard_state_text writes the result as JSON. The
 * three worker reads share live_supervisor, so a slot without a supervisor gives fixed fallback
 * values instead of a failure.
 */
#include "core/app/windows/state_builder.hpp"

#include "core/app/assembly/ports.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/i18n/languages.hpp"
#include "core/store/config.hpp"
#include "core/store/config_store.hpp"
#include "core/ui/windows_export/dashboard_view.hpp"

namespace desktop_core::app::windows {
namespace {

// The pointer is borrowed from the slot that sources.worker keeps alive, so use it within the read
// and do not store it. It can be null even in the Supervisor form, which is why each caller tests
// it.
const assembly::SupervisorPort* live_supervisor(const DashboardSources& sources) {
  const assembly::WorkerSlot* slot = sources.worker.get();
  if (!slot || slot->form != assembly::WorkerSlotForm::Supervisor) return nullptr;
  return slot->supervisor.get();
}

}  // namespace

WindowLanguage window_language(const DashboardSources& sources) {
  std::optional<std::string> stored;
  {
    // The guard's scope covers only the copy, so the language is resolved with the configuration
    // unlocked.
    auto guard = sources.config->lock();
    stored = guard.document().ui_lang;
  }
  store::config::ConfigDocument document;
  document.ui_lang = stored;
  WindowLanguage language;
  language.locale = i18n::known_language(i18n::resolve_language_for_document(document, sources.system_locale))
                        .value_or(i18n::kFallbackLanguage);
  // A stored code that the table does not know leaves this field empty, while locale above still
  // gets a usable code.
  if (stored) language.ui_lang_stored = i18n::known_language(*stored);
  return language;
}

worker::supervisor::StatusPair read_worker_status(const DashboardSources& sources) {
  if (const assembly::SupervisorPort* supervisor = live_supervisor(sources)) return supervisor->status();
  return {ui::WorkerStatus::error, ui::WorkerErrorCode::start_failed};
}

std::optional<ipc::messages::Presence> read_presence(const DashboardSources& sources) {
  if (const assembly::SupervisorPort* supervisor = live_supervisor(sources)) return supervisor->presence();
  return std::nullopt;
}

bool read_port_in_use(const DashboardSources& sources) {
  const assembly::SupervisorPort* supervisor = live_supervisor(sources);
  return supervisor && supervisor->port_in_use();
}

ui::windows_export::UpdateSummary read_updates(const DashboardSources& sources) {
  return sources.updater ? sources.updater->dashboard_summary() : ui::windows_export::UpdateSummary{};
}

ui::windows_export::DashboardInput dashboard_input(const DashboardSources& sources) {
  ui::windows_export::DashboardInput input;
  const WindowLanguage language = window_language(sources);
  input.locale = language.locale;
  input.ui_lang_stored = language.ui_lang_stored;
  const worker::supervisor::StatusPair status = read_worker_status(sources);
  input.server.status = status.status;
  if (status.code != ui::WorkerErrorCode::none) input.server.error_code = status.code;
  if (std::optional<ipc::messages::Presence> report = read_presence(sources)) {
    input.server.presence = {report->active_sessions, report->extension_detected, report->connection_lost};
    input.server.session = std::move(report->session);
  }
  // The settings here and the setup flags below are two separate reads, so a write in between can
  // show up in one and not the other.
  const store::config_store::DashboardSettings settings = sources.config->dashboard_settings();
  input.theme = settings.theme;
  input.settings = {settings.auto_start, settings.start_server_on_launch};
  input.app_version = sources.app_version;
  input.server.port_in_use = read_port_in_use(sources);
  const store::config_store::SetupFlags flags = store::config_store::setup_flags(*sources.config);
  input.setup_progress = {flags.extension_connected, flags.first_subtitle, flags.meet_joined, flags.stt_configured};
  input.updates = read_updates(sources);
  input.platform = ui::Platform::win32;
  return input;
}

ui::DashboardState dashboard_state(const DashboardSources& sources) {
  return ui::windows_export::dashboard_view(dashboard_input(sources));
}

std::string dashboard_state_text(const DashboardSources& sources) {
  auto text = dashboard_state(sources).to_json_text();
  // The text null is itself valid JSON, so the caller gets something parseable even when writing
  // fails.
  return text ? std::move(*text) : std::string("null");
}

}  // namespace desktop_core::app::windows
