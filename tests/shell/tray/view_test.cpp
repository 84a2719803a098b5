// The tray view of a model: the visible rows of the tray texts in the model's language, with their ids.

#include "shell/tray/view.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n/lookup.hpp"

namespace {

namespace tray = velquarin_desktop_lib::tray;
using testing::ElementsAre;

// Separators contribute an empty id, so the lists compared below also fix where the separators
// stand.
std::vector<std::string> item_ids(const tray::TrayView& view) {
  std::vector<std::string> ids;
  for (const auto& item : view.items) ids.push_back(item.id);
  return ids;
}

TEST(TrayView, DrawsTheVisibleRowsOfTheTrayTextsInTheModelsLanguage) {
  namespace i18n = desktop_core::i18n;
  // Looking the expected texts up by key keeps the test independent of their wording, while a row
  // drawn in another language still fails wherever the texts differ.
  auto de = [](std::string_view key) { return std::string(desktop_core::i18n::lookup("de", key)); };
  i18n::TrayModel running;
  running.language = "de";
  running.server = i18n::ServerStatus::running;
  const tray::TrayView core = tray::TrayView::from_model(running);
  EXPECT_EQ(core.tooltip, de("desktop.tray.tooltip_on"));
  EXPECT_EQ(core.icon_state, 2);
  // The empty ids at 1 and 4 are the separators, which makes index 0 the status row and index 6
  // the quit row in the checks that follow.
  EXPECT_THAT(item_ids(core),
              ElementsAre("tray:status", "", "tray:open", "tray:toggle", "", "tray:download", "tray:quit"));
  EXPECT_EQ(core.items[0].label, de("desktop.tray.status_on"));
  EXPECT_FALSE(core.items[0].enabled);
  EXPECT_TRUE(core.items[1].separator);
  EXPECT_EQ(core.items[6].label, de("desktop.tray.quit"));

  i18n::TrayModel no_worker;
  no_worker.server = i18n::ServerStatus::failed;
  no_worker.worker_unavailable = true;
  const tray::TrayView red = tray::TrayView::from_model(no_worker);
  // The failed server or the missing worker is each enough for state 3, so the icon alone does not
  // tell them apart.
  EXPECT_EQ(red.icon_state, 3);
  EXPECT_THAT(item_ids(red), testing::Contains("tray:restart"));
  EXPECT_THAT(item_ids(red), testing::Not(testing::Contains("tray:toggle")));

  i18n::TrayModel safe;
  safe.mode = i18n::TrayMode::SafeMode;
  const tray::TrayView safe_tray = tray::TrayView::from_model(safe);
  // No language was set on this model, so the English text also pins the default.
  EXPECT_EQ(safe_tray.tooltip, desktop_core::i18n::lookup("en", "desktop.tray.safe_mode_tooltip"));
  EXPECT_EQ(safe_tray.icon_state, 3);
  EXPECT_THAT(item_ids(safe_tray), ElementsAre("tray:status", "", "tray:check-updates", "tray:download-installer",
                                               "tray:support", "tray:retry", "", "tray:quit"));
}

}  // namespace
