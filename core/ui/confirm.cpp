/*
 * Asks the user before a session is cut short, and skips both text lookup and dialog when none
 * would be.
 */
#include "core/ui/confirm.hpp"

#include "core/i18n/lookup.hpp"

namespace desktop_core::ui::confirm {

ConfirmTexts texts(std::string_view language) {
  auto text = [language](std::string_view key) { return std::string(i18n::lookup(language, key)); };
  return ConfirmTexts{text("desktop.ux.confirmTitle"), text("desktop.ux.confirmBody"), text("desktop.ux.cancel"),
                      text("desktop.ux.confirmAction")};
}

bool ask(ConfirmDialog& dialog, std::string_view language, bool interrupts_session) {
  if (!interrupts_session) return true;
  // Holds the strings until show returns, since the dialog receives only views of them.
  const ConfirmTexts shown = texts(language);
  return dialog.show(shown.title, shown.body, shown.cancel, shown.action);
}

}  // namespace desktop_core::ui::confirm
