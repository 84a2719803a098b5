#pragma once

// The confirmation asked before an action that would interrupt a translation session in progress: its four
// texts in the UI language and the rule that decides whether the dialog is shown at all.

#include <string>
#include <string_view>

namespace desktop_core::ui::confirm {

struct ConfirmTexts {
  std::string title;
  std::string body;
  std::string cancel;  // the button that declines
  std::string action;  // the button that confirms
  friend bool operator==(const ConfirmTexts&, const ConfirmTexts&) = default;
};

// The native dialog the caller hands in.
class ConfirmDialog {
 public:
  virtual ~ConfirmDialog() = default;
  // Shows the four texts and blocks the calling thread until the user answers: true when the action button was
  // chosen, false otherwise, also when the dialog could not be shown.
  virtual bool show(std::string_view title, std::string_view body, std::string_view cancel,
                    std::string_view action) = 0;
};

ConfirmTexts texts(std::string_view language);

// True at once, with nothing looked up or shown, when no session would be interrupted; otherwise the dialog's
// answer. Blocks while the dialog is open: callers run it on the blocking pool.
bool ask(ConfirmDialog& dialog, std::string_view language, bool interrupts_session);

}  // namespace desktop_core::ui::confirm
