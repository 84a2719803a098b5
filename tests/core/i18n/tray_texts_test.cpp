// The tray's texts for the three modes: the menu rows with their flags, the tooltip and the update entry's label.

#include "core/i18n/tray_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/i18n/lookup.hpp"

namespace {

namespace i18n = desktop_core::i18n;
using Id = i18n::TrayItemId;
using Tag = i18n::TrayUpdateState::Tag;
using i18n::ServerStatus;
using i18n::TrayMode;

// Expected labels are read from the shipped German texts, so rewording a translation does not
// break these tests; only the choice of key is checked.
std::string de(std::string_view key) { return std::string(i18n::lookup("de", key)); }

// Builds a German model in the default mode. The label is worked out from the update state at this
// point and then stored, so a test that changes `update` or `language` afterwards has to set
// `update_label` again if it looks at that row.
i18n::TrayModel normal(ServerStatus server, i18n::TrayUpdateState update = {}, bool supported = true) {
  i18n::TrayModel model;
  model.language = "de";
  model.server = server;
  model.update = update;
  model.updates_supported = supported;
  model.update_label = i18n::tray_update_menu_label("de", update);
  return model;
}

// Each row as "id|label|on or off|shown or hidden".
std::vector<std::string> rows(const std::vector<i18n::TrayMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // Turning a row into one text compares label, flags and id together, and a failed list
    // comparison prints something readable.
    out.push_back(std::string(i18n::id_text(e.id)) + "|" + e.label + "|" + (e.enabled ? "on" : "off") + "|" +
                  (e.visible ? "shown" : "hidden"));
  }
  return out;
}

// Goes through rows() so that expected and actual entries get the same format. The entry is filled
// in the order label, enabled, visible, id, which differs from the printed order.
std::string row(Id id, const std::string& label, bool enabled, bool visible) {
  return rows({i18n::TrayMenuEntry{label, enabled, visible, id}}).front();
}

TEST(TrayUpdateState, VariantByVariantWithTheVersionInDecimal) {
  using From = i18n::UpdaterTrayStatus::Tag;
  // Numbers go over as they are and the version becomes text: {3, 0, 12} gives "3.0.12". States
  // without a version get an empty string, whereas manual with {0, 0, 0} still gives "0.0.0", so
  // an all-zero version is not taken for a missing one.
  EXPECT_EQ(i18n::tray_update_state({From::idle, 0, {}}), (i18n::TrayUpdateState{Tag::idle, 0, ""}));
  EXPECT_EQ(i18n::tray_update_state({From::checking, 0, {}}), (i18n::TrayUpdateState{Tag::checking, 0, ""}));
  EXPECT_EQ(i18n::tray_update_state({From::downloading, 0, {}}), (i18n::TrayUpdateState{Tag::downloading, 0, ""}));
  EXPECT_EQ(i18n::tray_update_state({From::downloading, 42, {}}), (i18n::TrayUpdateState{Tag::downloading, 42, ""}));
  EXPECT_EQ(i18n::tray_update_state({From::ready, 0, {3, 0, 12}}), (i18n::TrayUpdateState{Tag::ready, 0, "3.0.12"}));
  EXPECT_EQ(i18n::tray_update_state({From::manual, 0, {0, 0, 0}}), (i18n::TrayUpdateState{Tag::manual, 0, "0.0.0"}));
  EXPECT_EQ(i18n::tray_update_state({From::error, 0, {}}), (i18n::TrayUpdateState{Tag::error, 0, ""}));
  // The numeric values are pinned, with error before manual. Inserting a state in between or
  // reordering the list changes them and fails here.
  EXPECT_EQ(static_cast<int>(Tag::error), 4);
  EXPECT_EQ(static_cast<int>(Tag::manual), 5);
}

TEST(TrayUpdateMenuLabel, EachStateItsKeyAndPlaceholder) {
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::idle, 0, ""}), de("desktop.tray.update_menu_idle"));
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::checking, 0, ""}), de("desktop.tray.update_menu_checking"));
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::error, 0, ""}), de("desktop.tray.update_menu_error"));
  // 0 percent is a real value and is written out as "0"; it is not treated as unknown.
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::downloading, 0, ""}),
            i18n::fill_placeholders(de("desktop.tray.update_menu_downloading"), {{"percent", "0"}}));
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::ready, 0, "3.0.12"}),
            i18n::fill_placeholders(de("desktop.tray.update_menu_ready"), {{"version", "3.0.12"}}));
  EXPECT_EQ(i18n::tray_update_menu_label("de", {Tag::manual, 0, "3.1.0"}),
            i18n::fill_placeholders(de("desktop.tray.update_menu_manual"), {{"version", "3.1.0"}}));
  // The shipped German texts carry the values.
  EXPECT_NE(i18n::tray_update_menu_label("de", {Tag::downloading, 7, ""}).find("7%"), std::string::npos);
  // An unknown language gives the English text.
  EXPECT_EQ(i18n::tray_update_menu_label("xx", {Tag::idle, 0, ""}), i18n::lookup("en", "desktop.tray.update_menu_idle"));
}

TEST(TrayMenu, NormalModeRowsAndFlags) {
  i18n::TrayModel running = normal(ServerStatus::running);
  running.active_sessions = 3;
  // The menu shows the label stored in the model and does not work it out again, so the expected
  // row takes it from there.
  const std::string update = running.update_label;
  // Hidden rows stay in the list with their flag off, which keeps the positions fixed: 3 is the
  // toggle, 4 restart, 6 the update entry and 7 the download. The checks by index in this and the
  // next tests rely on that. The status row is shown but cannot be clicked, and separators carry
  // an empty label.
  EXPECT_EQ(rows(i18n::tray_menu_items(running)),
            (std::vector<std::string>{
                row(Id::status, de("desktop.tray.status_translating"), false, true),
                row(Id::separator, "", true, true),
                row(Id::open, de("desktop.tray.open_dashboard"), true, true),
                row(Id::toggle, de("desktop.tray.turn_off"), true, true),
                row(Id::restart, de("desktop.tray.restart"), true, false),
                row(Id::separator, "", true, true),
                row(Id::update, update, true, false),  // idle: no update entry
                row(Id::download, de("desktop.tray.download_latest"), true, false),
                row(Id::quit, de("desktop.tray.quit"), true, true),
            }));
  // The same running server reads as translating with 3 sessions and as merely on with none.
  running.active_sessions = 0;
  EXPECT_EQ(i18n::tray_menu_items(running)[0].label, de("desktop.tray.status_on"));
  EXPECT_EQ(i18n::tray_menu_items(normal(ServerStatus::stopped))[0].label, de("desktop.tray.status_off"));
  EXPECT_EQ(i18n::tray_menu_items(normal(ServerStatus::stopped))[3].label, de("desktop.tray.turn_on"));
  EXPECT_EQ(i18n::tray_menu_items(normal(ServerStatus::failed))[0].label, de("desktop.tray.status_failed"));
}

TEST(TrayMenu, TheUpdateEntryByStateAndSelfUpdate) {
  struct Case {
    const char* name;
    i18n::TrayUpdateState update;
    bool supported;
    bool update_shown;
    bool update_enabled;
    bool download_shown;
  };
  // Visible and enabled are separate: a hidden idle entry is still enabled, while a running
  // download is shown but greyed. Without self-update the state no longer matters for what is
  // shown: even ready hides the update entry and offers the download row in its place, so the two
  // rows never appear together.
  for (const Case& c : {
           Case{"idle", {Tag::idle, 0, ""}, true, false, true, false},
           Case{"checking", {Tag::checking, 0, ""}, true, false, true, false},
           Case{"downloading 0 greyed", {Tag::downloading, 0, ""}, true, true, false, false},
           Case{"ready", {Tag::ready, 0, "3.0.12"}, true, true, true, false},
           Case{"error", {Tag::error, 0, ""}, true, true, true, false},
           Case{"manual", {Tag::manual, 0, "3.1.0"}, true, true, true, false},
           Case{"ready without self-update", {Tag::ready, 0, "3.0.12"}, false, false, true, true},
           Case{"idle without self-update", {Tag::idle, 0, ""}, false, false, true, true},
       }) {
    const i18n::TrayModel model = normal(ServerStatus::running, c.update, c.supported);
    const auto items = i18n::tray_menu_items(model);
    // Fatal on purpose, since the lines below index up to 7 and a shorter list would be read past
    // its end.
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items[6].id, Id::update);
    EXPECT_EQ(items[6].label, model.update_label) << c.name;
    EXPECT_EQ(items[6].visible, c.update_shown) << c.name;
    EXPECT_EQ(items[6].enabled, c.update_enabled) << c.name;
    EXPECT_EQ(items[7].visible, c.download_shown) << c.name;
  }
}

TEST(TrayMenu, WithoutAWorkerRestartReplacesTheToggle) {
  // The running status is left in place to show that worker_unavailable outranks it in the status
  // row, in the choice between toggle and restart, and in the tooltip.
  i18n::TrayModel model = normal(ServerStatus::running);  // even a stale running status
  model.worker_unavailable = true;
  const auto items = i18n::tray_menu_items(model);
  EXPECT_EQ(items[0].label, de("desktop.tray.status_failed"));
  EXPECT_FALSE(items[3].visible);
  EXPECT_TRUE(items[4].visible);
  EXPECT_EQ(i18n::tray_tooltip(model), de("desktop.tray.tooltip_error"));
}

TEST(TrayMenu, SafeModesShowTheSameEightRowsWhateverElseTheModelHolds) {
  // Only the status text differs between the two safe modes, so the remaining seven rows are
  // written once.
  auto safe_rows = [](const std::string& status) {
    return std::vector<std::string>{
        row(Id::status, status, false, true),
        row(Id::separator, "", true, true),
        row(Id::check_updates, de("desktop.tray.update_menu_idle"), true, true),
        row(Id::download_installer, de("desktop.tray.download_installer"), true, true),
        row(Id::support, de("desktop.ux.emailSupport"), true, true),
        row(Id::retry, de("desktop.tray.retry"), true, true),
        row(Id::separator, "", true, true),
        row(Id::quit, de("desktop.tray.quit"), true, true),
    };
  };
  // Each field is set to something that would change the normal menu: a download at 50 percent, no
  // self-update, two sessions and no worker. The safe rows must still match, with the check for
  // updates keeping its idle label and staying enabled.
  i18n::TrayModel busy = normal(ServerStatus::running, {Tag::downloading, 50, ""}, false);
  busy.active_sessions = 2;
  busy.worker_unavailable = true;
  for (const i18n::TrayModel& base : {i18n::TrayModel{normal(ServerStatus::stopped)}, busy}) {
    // A copy, because the list elements are const and the mode is changed twice.
    i18n::TrayModel safe = base;
    safe.mode = TrayMode::SafeMode;
    EXPECT_EQ(rows(i18n::tray_menu_items(safe)), safe_rows(de("desktop.tray.safe_mode_status")));
    EXPECT_EQ(i18n::tray_tooltip(safe), de("desktop.tray.safe_mode_tooltip"));
    safe.mode = TrayMode::FallbackUnreadable;
    EXPECT_EQ(rows(i18n::tray_menu_items(safe)), safe_rows(de("desktop.tray.fallback_unreadable_status")));
    EXPECT_EQ(i18n::tray_tooltip(safe), de("desktop.tray.fallback_unreadable_tooltip"));
  }
}

TEST(TrayTooltip, FirstMatchWins) {
  struct Case {
    const char* name;
    ServerStatus server;
    i18n::TrayUpdateState update;
    std::string tooltip;
  };
  // The update state is looked at before the server. Checking, downloading and ready decide the
  // tooltip alone, so ready wins even over a failed server. Idle, error and manual leave it to the
  // server status: manual with a failed server gives the error text, not a hint about version
  // 3.1.0.
  for (const Case& c : {
           Case{"checking", ServerStatus::stopped, {Tag::checking, 0, ""}, de("desktop.tray.tooltip_checking")},
           Case{"downloading", ServerStatus::running, {Tag::downloading, 0, ""},
                i18n::fill_placeholders(de("desktop.tray.tooltip_downloading"), {{"percent", "0"}})},
           Case{"ready", ServerStatus::failed, {Tag::ready, 0, "3.0.12"},
                i18n::fill_placeholders(de("desktop.tray.tooltip_ready"), {{"version", "3.0.12"}})},
           Case{"idle falls through", ServerStatus::running, {Tag::idle, 0, ""}, de("desktop.tray.tooltip_on")},
           Case{"error falls through", ServerStatus::stopped, {Tag::error, 0, ""}, de("desktop.tray.tooltip_off")},
           Case{"manual falls through", ServerStatus::failed, {Tag::manual, 0, "3.1.0"}, de("desktop.tray.tooltip_error")},
       }) {
    // Self-update is off here, yet the downloading and ready tooltips still appear; that flag
    // affects the menu rows and not the tooltip.
    i18n::TrayModel model = normal(c.server, c.update, false);
    // Sessions do not change the tooltip either: a running server with five of them still gives
    // the plain "on" text, unlike the status row in the menu.
    model.active_sessions = 5;
    EXPECT_EQ(i18n::tray_tooltip(model), c.tooltip) << c.name;
  }
  i18n::TrayModel english = normal(ServerStatus::running);
  // Only the language is replaced, so the stored update label stays German. That does no harm
  // here, because the tooltip is looked up from the language and does not use the label.
  english.language = "xx";
  EXPECT_EQ(i18n::tray_tooltip(english), i18n::lookup("en", "desktop.tray.tooltip_on"));
}

}  // namespace
