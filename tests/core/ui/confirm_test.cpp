// The confirmation before an action that would interrupt a translation: shown only then, with the texts in order.

#include "core/ui/confirm.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/i18n/lookup.hpp"

namespace {

namespace confirm = desktop_core::ui::confirm;
namespace i18n = desktop_core::i18n;
using testing::ElementsAre;
using testing::IsEmpty;

// Stands in for the dialog: it answers as told and records the texts of each call in the order
// title, body, cancel, action.
class RecordingDialog final : public confirm::ConfirmDialog {
 public:
  explicit RecordingDialog(bool answer) : answer_(answer) {}
  bool show(std::string_view title, std::string_view body, std::string_view cancel,
            std::string_view action) override {
    // Copied into strings, because the views need not outlive the call while the tests read them
    // afterwards.
    calls.push_back({std::string(title), std::string(body), std::string(cancel), std::string(action)});
    return answer_;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  bool answer_;
};

std::string de(std::string_view key) { return std::string(i18n::lookup("de", key)); }

TEST(Confirm, NoSessionToInterruptGoesAheadWithoutADialog) {
  // The dialog would answer no, so a true result can only come from not asking it.
  RecordingDialog dialog(false);
  EXPECT_TRUE(confirm::ask(dialog, "de", false));
  EXPECT_THAT(dialog.calls, IsEmpty());
}

TEST(Confirm, TheDialogGetsTheTextsInOrderAndDecides) {
  // In the parameter order of show, so swapped texts, such as cancel and action, fail the
  // comparison.
  const std::vector<std::string> german{de("desktop.ux.confirmTitle"), de("desktop.ux.confirmBody"),
                                        de("desktop.ux.cancel"), de("desktop.ux.confirmAction")};
  EXPECT_NE(german[0], i18n::lookup("en", "desktop.ux.confirmTitle"));  // really the German texts
  // Both answers are tried, so a fixed result cannot pass.
  for (bool answer : {true, false}) {
    RecordingDialog dialog(answer);
    EXPECT_EQ(confirm::ask(dialog, "de", true), answer);
    EXPECT_THAT(dialog.calls, ElementsAre(german));
  }
  // A language without texts, "xx", gets the English ones.
  const confirm::ConfirmTexts texts = confirm::texts("xx");
  EXPECT_EQ(texts.title, i18n::lookup("en", "desktop.ux.confirmTitle"));
  EXPECT_EQ(texts.action, i18n::lookup("en", "desktop.ux.confirmAction"));
}

}  // namespace
