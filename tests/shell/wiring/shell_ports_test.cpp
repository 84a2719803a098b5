// The shell's UI port over the headless shell: what each model draws, and the tray-shown registration, whose
// callbacks run once the tray has really been created (at once when it has), and never for a tray that failed.

#include "shell/wiring/shell_ports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n/lookup.hpp"
#include "shell/platform/headless/headless_shell.hpp"

namespace {

namespace wiring = velquarin_desktop_lib::wiring;
namespace platform = velquarin_desktop_lib::platform;
using testing::ElementsAre;

// Keeps the model's order. A separator has an empty id, so the expected lists show the layout as
// well as the entries.
std::vector<std::string> item_ids(const platform::TrayModel& tray) {
  std::vector<std::string> ids;
  for (const auto& item : tray.items) ids.push_back(item.id);
  return ids;
}

TEST(ShellTray, DrawsTheVisibleRowsOfTheTrayTextsInTheModelsLanguage) {
  namespace ui = desktop_core::ui;
  // Expected texts come from the same lookup, so the test pins the key and the language, not the
  // wording.
  auto de = [](std::string_view key) { return std::string(desktop_core::i18n::lookup("de", key)); };
  ui::TrayModel running;
  running.language = "de";
  running.server = ui::ServerStatus::running;
  const platform::TrayModel core = wiring::shell_tray(running);
  EXPECT_EQ(core.tooltip, de("desktop.tray.tooltip_on"));
  EXPECT_EQ(core.icon_state, 0);
  EXPECT_THAT(item_ids(core),
              ElementsAre("tray:status", "", "tray:open", "tray:toggle", "", "tray:download", "tray:quit"));
  EXPECT_EQ(core.items[0].label, de("desktop.tray.status_on"));
  EXPECT_FALSE(core.items[0].enabled);
  EXPECT_TRUE(core.items[1].separator);
  EXPECT_EQ(core.items[6].label, de("desktop.tray.quit"));

  // An unavailable worker offers a restart in place of the toggle and raises the icon state from 0
  // to 3. Safe mode below shares that icon state but has its own set of rows.
  ui::TrayModel no_worker;
  no_worker.server = ui::ServerStatus::failed;
  no_worker.worker_unavailable = true;
  const platform::TrayModel red = wiring::shell_tray(no_worker);
  EXPECT_EQ(red.icon_state, 3);
  EXPECT_THAT(item_ids(red), testing::Contains("tray:restart"));
  EXPECT_THAT(item_ids(red), testing::Not(testing::Contains("tray:toggle")));

  // No language is set here, and the tooltip is expected in English.
  ui::TrayModel safe;
  safe.mode = ui::TrayMode::SafeMode;
  const platform::TrayModel safe_tray = wiring::shell_tray(safe);
  EXPECT_EQ(safe_tray.tooltip, desktop_core::i18n::lookup("en", "desktop.tray.safe_mode_tooltip"));
  EXPECT_EQ(safe_tray.icon_state, 3);
  EXPECT_THAT(item_ids(safe_tray), ElementsAre("tray:status", "", "tray:check-updates", "tray:download-installer",
                                               "tray:support", "tray:retry", "", "tray:quit"));
}

TEST(ShellUiPort, TrayCreatedCallbacksHearTheFirstFailureOnceAndTheSuccess) {
  // The slot gets a raw pointer, so the shell is declared first and is destroyed after the slot
  // and the port.
  auto held = std::make_shared<platform::headless::HeadlessShell>(platform::AppConfig{});
  auto slot = std::make_shared<wiring::ShellSlot>();
  slot->set(held.get());
  wiring::ShellUiPort ui(slot);

  std::vector<bool> early;
  std::vector<bool> late;
  // Registered before a tray exists, so nothing is reported until a render has been tried and its
  // posted work has run.
  ui.on_tray_created([&](bool created) { early.push_back(created); });
  held->fail_tray(true);
  // Two failed renders give one false, not two. The callback stays registered, which is why the
  // later success still reaches it and the list becomes false, true.
  for (int i = 0; i < 2; ++i) {
    ui.render_tray(desktop_core::ui::TrayModel{});
    held->run_posted();
  }
  EXPECT_THAT(early, ElementsAre(false));  // told once, still waiting

  held->fail_tray(false);
  ui.render_tray(desktop_core::ui::TrayModel{});
  held->run_posted();
  EXPECT_THAT(early, ElementsAre(false, true));
  ui.on_tray_created([&](bool created) { late.push_back(created); });
  EXPECT_THAT(late, ElementsAre(true));  // created already: at once
  // Another render after the success must add nothing: both callbacks have had their final answer.
  ui.render_tray(desktop_core::ui::TrayModel{});
  held->run_posted();
  EXPECT_THAT(early, ElementsAre(false, true));
  EXPECT_THAT(late, ElementsAre(true));
}

}  // namespace
