/*
 * Runs small jobs over ports the caller passes in: an intro dialog, a notice click and the check
 * of a held update.
 */
#include "core/app/effects/closures.hpp"

namespace desktop_core::app::effects {

void intro_dialog(DialogPort& dialogs, const std::string& title, const std::string& body, const std::string& button) {
  dialogs.inform_with_label(title, body, button);
}

void notice_click(NoticeClickPort& port, std::uint8_t kind) {
  std::optional<std::string> language = port.notification_language();
  // The fallback fills the optional, so the dereference below has a value.
  if (!language) language = port.stored_language();
  if (kind == 0 || kind == 1) port.open_dashboard(kind, *language);
}

std::optional<util::version::Version> held_candidate_check(HeldCandidatePort& backend,
                                                           const util::version::Version& running) {
  const std::optional<util::version::Version> held = backend.held_version();
  // Strictly newer: a held version equal to the running one is discarded too.
  if (held && *held > running) return held;
  backend.discard_held();
  return std::nullopt;
}

}  // namespace desktop_core::app::effects
