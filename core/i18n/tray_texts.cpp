/*
 * Turns the updater's report and the tray model into labels, menu rows and a tooltip.
 * tray_update_state converts the report, and tray_update_menu_label words it; that label has to be
 * in the model before tray_menu_items runs, because the menu copies it without a lookup. Both the
 * menu and the tooltip settle the modes other than Normal first, then read the worker and update
 * facts.
 */
#include "core/i18n/tray_texts.hpp"

#include "core/i18n/lookup.hpp"

namespace desktop_core::i18n {
namespace {

using Tag = TrayUpdateState::Tag;

std::string text(const TrayModel& model, std::string_view key) { return std::string(lookup(model.language, key)); }

TrayMenuEntry separator() { return TrayMenuEntry{{}, true, true, TrayItemId::separator}; }

std::string_view status_key(const TrayModel& model) {
  // The missing worker outranks `server`, so the failed text is shown whatever that field holds.
  if (model.worker_unavailable) return "desktop.tray.status_failed";
  switch (model.server) {
    case ServerStatus::running:
      return model.active_sessions > 0 ? "desktop.tray.status_translating" : "desktop.tray.status_on";
    case ServerStatus::stopped: return "desktop.tray.status_off";
    case ServerStatus::failed: return "desktop.tray.status_failed";
  }
  return "desktop.tray.status_failed";
}

// Serves both modes other than Normal, which differ only in the status row. The update row has the
// fixed idle label and does not follow model.update.
std::vector<TrayMenuEntry> safe_mode_items(const TrayModel& model) {
  const std::string_view status = model.mode == TrayMode::SafeMode ? "desktop.tray.safe_mode_status"
                                                                   : "desktop.tray.fallback_unreadable_status";
  return {
      {text(model, status), false, true, TrayItemId::status},
      separator(),
      {text(model, "desktop.tray.update_menu_idle"), true, true, TrayItemId::check_updates},
      {text(model, "desktop.tray.download_installer"), true, true, TrayItemId::download_installer},
      {text(model, "desktop.ux.emailSupport"), true, true, TrayItemId::support},
      {text(model, "desktop.tray.retry"), true, true, TrayItemId::retry},
      separator(),
      {text(model, "desktop.tray.quit"), true, true, TrayItemId::quit},
  };
}

}  // namespace

// Maps by name because the two enums number their tags differently: manual is 4 in the report and
// 5 in the tray state, and error the reverse, so a cast would swap them. Fields a tag does not use
// are reset, which keeps leftover values out of the equality comparison.
TrayUpdateState tray_update_state(const UpdaterTrayStatus& status) {
  using From = UpdaterTrayStatus::Tag;
  switch (status.tag) {
    case From::idle: return {Tag::idle, 0, {}};
    case From::checking: return {Tag::checking, 0, {}};
    case From::downloading: return {Tag::downloading, status.percent, {}};
    case From::ready: return {Tag::ready, 0, status.version.fmt()};
    case From::manual: return {Tag::manual, 0, status.version.fmt()};
    case From::error: return {Tag::error, 0, {}};
  }
  return {};
}

std::string tray_update_menu_label(std::string_view language, const TrayUpdateState& state) {
  switch (state.tag) {
    case Tag::idle: return std::string(lookup(language, "desktop.tray.update_menu_idle"));
    case Tag::checking: return std::string(lookup(language, "desktop.tray.update_menu_checking"));
    case Tag::downloading: {
      // The digits need a named string, since the placeholder only holds a view of them. The 8-bit
      // percent is promoted to int, so 42 becomes "42" and not a character.
      const std::string percent = std::to_string(state.percent);
      return lookup_and_fill(language, "desktop.tray.update_menu_downloading", {{"percent", percent}});
    }
    case Tag::ready: return lookup_and_fill(language, "desktop.tray.update_menu_ready", {{"version", state.version}});
    case Tag::error: return std::string(lookup(language, "desktop.tray.update_menu_error"));
    case Tag::manual:
      return lookup_and_fill(language, "desktop.tray.update_menu_manual", {{"version", state.version}});
  }
  return {};
}

// In Normal mode the rows and their order stay fixed, and facts only change labels and flags.
// Toggle and restart are shown in turn, by whether there is a worker; the download row appears
// only where updates are not supported.
std::vector<TrayMenuEntry> tray_menu_items(const TrayModel& model) {
  if (model.mode != TrayMode::Normal) return safe_mode_items(model);
  const bool running = model.server == ServerStatus::running;
  const Tag update = model.update.tag;
  // Idle and checking hide the update row. While downloading the row is visible but disabled, so
  // it shows progress without being clickable.
  const bool update_shown = model.updates_supported && (update == Tag::downloading || update == Tag::ready ||
                                                        update == Tag::error || update == Tag::manual);
  return {
      {text(model, status_key(model)), false, true, TrayItemId::status},
      separator(),
      {text(model, "desktop.tray.open_dashboard"), true, true, TrayItemId::open},
      {text(model, running ? "desktop.tray.turn_off" : "desktop.tray.turn_on"), true, !model.worker_unavailable,
       TrayItemId::toggle},
      {text(model, "desktop.tray.restart"), true, model.worker_unavailable, TrayItemId::restart},
      separator(),
      {model.update_label, update != Tag::downloading, update_shown, TrayItemId::update},
      {text(model, "desktop.tray.download_latest"), true, !model.updates_supported, TrayItemId::download},
      {text(model, "desktop.tray.quit"), true, true, TrayItemId::quit},
  };
}

// The first match wins: mode, missing worker, update progress, then worker status. A download at
// 40 percent therefore shows its progress even when the worker is stopped.
std::string tray_tooltip(const TrayModel& model) {
  if (model.mode == TrayMode::SafeMode) return text(model, "desktop.tray.safe_mode_tooltip");
  if (model.mode == TrayMode::FallbackUnreadable) return text(model, "desktop.tray.fallback_unreadable_tooltip");
  if (model.worker_unavailable) return text(model, "desktop.tray.tooltip_error");
  switch (model.update.tag) {
    case Tag::checking: return text(model, "desktop.tray.tooltip_checking");
    case Tag::downloading: {
      const std::string percent = std::to_string(model.update.percent);
      return lookup_and_fill(model.language, "desktop.tray.tooltip_downloading", {{"percent", percent}});
    }
    case Tag::ready:
      return lookup_and_fill(model.language, "desktop.tray.tooltip_ready", {{"version", model.update.version}});
    // Idle, error and manual have no tooltip of their own and leave it to the worker status.
    default: break;
  }
  switch (model.server) {
    case ServerStatus::running: return text(model, "desktop.tray.tooltip_on");
    case ServerStatus::stopped: return text(model, "desktop.tray.tooltip_off");
    case ServerStatus::failed: return text(model, "desktop.tray.tooltip_error");
  }
  return text(model, "desktop.tray.tooltip_error");
}

}  // namespace desktop_core::i18n
