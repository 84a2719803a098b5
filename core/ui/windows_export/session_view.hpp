#pragma once

// The session member of the dashboard state, in the UI language: none without a session. A multi session is
// labelled "desktop.ux.sessionMulti" with its candidates upper-cased and the user's language by its own name, a
// demo "desktop.ux.sessionDemo", a meeting pair the two languages' own names joined by " ↔ ". A pair carries voices
// only when one of its two lines exists, and then only the lines that do.

#include <optional>
#include <string>
#include <string_view>

#include "core/i18n/export.hpp"
#include "core/i18n/lookup.hpp"
#include "core/ipc/messages.hpp"
#include "core/ui/dashboard_state.hpp"

namespace desktop_core::ui::windows_export {

std::optional<SessionView> session_view(const i18n::Export& texts,
                                        const std::optional<ipc::messages::PresenceSession>& session,
                                        std::string_view language);
std::optional<SessionView> session_view(const std::optional<ipc::messages::PresenceSession>& session,
                                        std::string_view language);

// The direction's voice line: its status template filled with the text of the choice's kind; none when the
// choice has no kind.
std::optional<std::string> session_voice_line(const i18n::Export& texts, i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language);
std::optional<std::string> session_voice_line(i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language);

}  // namespace desktop_core::ui::windows_export
