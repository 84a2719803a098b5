/*
 * Derives the dashboard's state document from one input record plus a set of translations and
 * window strings. The locale is settled first, because the site addresses, the label tables, the
 * session and the update texts are all chosen with it. The small helpers turn the updater's answer
 * into its view, and the shorter overload passes the process-wide translations and window contract
 * to the longer one.
 */
#include "core/ui/windows_export/dashboard_view.hpp"

#include "build_settings.hpp"
#include "core/i18n/languages.hpp"
#include "core/i18n/lookup.hpp"
#include "core/json/writer.hpp"
#include "core/ui/windows_export/session_view.hpp"

namespace desktop_core::ui::windows_export {
namespace {

// "download/zelmo/" is the site's own path, whatever the shell is called.
std::string installer_url(std::string_view locale, Platform platform) {
  // Nothing here puts a slash before "zelmo/", so the base address has to end with one. Linux gets
  // that base unchanged; darwin gets it followed by "zelmo/macos/", and any other platform by
  // "zelmo/windows/".
  std::string url = i18n::download_url(locale);
  if (platform == Platform::linux) return url;
  url += "zelmo/";
  url += platform == Platform::darwin ? "macos" : "windows";
  url += "/";
  return url;
}

UpdatesView updates_view(const UpdateSummary& summary, const i18n::Export& texts, std::string_view locale,
                         Platform platform) {
  UpdatesView view;
  // Each phase fills just the fields it uses, and the others keep their defaults. A percent of 40
  // left in the summary is therefore dropped once the phase is ready.
  switch (summary.phase) {
    case UpdateSummary::Phase::idle: view.phase = UpdatesView::Phase::idle; break;
    case UpdateSummary::Phase::checking: view.phase = UpdatesView::Phase::checking; break;
    case UpdateSummary::Phase::downloading:
      view.phase = UpdatesView::Phase::downloading;
      view.percent = summary.percent;
      break;
    case UpdateSummary::Phase::ready:
      view.phase = UpdatesView::Phase::ready;
      view.version = summary.version.fmt();
      break;
    case UpdateSummary::Phase::manual:
      view.phase = UpdatesView::Phase::manual;
      view.version = summary.version.fmt();
      view.installer_url = installer_url(locale, platform);
      break;
    case UpdateSummary::Phase::error:
      view.phase = UpdatesView::Phase::error;
      // The summary carries no error detail, so every failure shows the same translated text.
      view.message = i18n::lookup(texts, locale, "desktop.update.error.generic");
      break;
  }
  return view;
}

}  // namespace

DashboardState dashboard_view(const DashboardInput& input, const i18n::Export& texts, const WindowsExport& windows) {
  // The document keeps the codes as borrowed texts, so they are taken from the language table itself.
  const std::string_view locale = i18n::known_language(input.locale).value_or(i18n::kFallbackLanguage);
  // This is a reference into `windows`, or to the shared empty value; the state keeps pointers to
  // its members below, so it must not become a local copy.
  const WindowStrings& selected = select_strings(windows, locale);

  DashboardState state;
  state.app_version = input.app_version;
  state.website_url = i18n::website_url(locale);
  state.download_url = i18n::download_url(locale);
  state.extension_store_url = build_settings::kExtensionStoreUrl;
  state.locale = locale;
  state.logo_url = kLogoUrl;
  state.platform = input.platform;
  state.presence = PresenceView{input.server.presence.active_sessions, input.server.presence.connection_lost,
                                input.server.presence.extension_detected};
  state.server = ServerView{input.server.error_code, kServerPort, input.server.port_in_use, input.server.status};
  state.server_ws_url = kServerWsUrlBase;
  state.server_ws_url += json::format_u64(kServerPort).view();
  // A session record alone is not enough: with a stopped worker or zero active sessions it is left
  // out, even if the input still holds one.
  if (input.server.status == WorkerStatus::running && input.server.presence.active_sessions != 0) {
    state.session = session_view(texts, input.server.session, locale);
  }
  state.settings = input.settings;
  state.setup_progress = input.setup_progress;
  state.theme = input.theme;
  // Unlike the locale, a stored code that the table does not know is not replaced by the fallback
  // language.
  if (input.ui_lang_stored) state.ui_lang_stored = i18n::known_language(*input.ui_lang_stored);
  state.strings = &selected.dashboard;
  state.ux = &selected.ux;
  state.ui_lang_options = &selected.ui_lang_options;
  state.updates = updates_view(input.updates, texts, locale, input.platform);
  state.updates_checked = input.updates.updates_checked;
  state.updates_supported = input.updates.updates_supported;
  return state;
}

DashboardState dashboard_view(const DashboardInput& input) {
  return dashboard_view(input, i18n::export_(), windows_export());
}

}  // namespace desktop_core::ui::windows_export
