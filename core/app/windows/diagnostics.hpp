#pragma once

// Two texts the dashboard shows or hands out: the diagnostics report the user copies into a support request
// (nine lines of fixed English names and cleaned values), and the live session's label with its voice lines in
// the UI language. Also the display-text cleaner every diagnostics value goes through, and the platform facts
// record of the shell's platform port.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/windows/state_builder.hpp"
#include "core/i18n/export.hpp"
#include "core/i18n/lookup.hpp"
#include "core/ipc/messages.hpp"
#include "core/ui/dashboard_state.hpp"

namespace desktop_core::app::windows {

// The diagnostics' own phase codes, error 4 before manual 5 (the updater's summary has them the other way).
enum class DiagnosticsPhase : std::uint8_t { idle = 0, checking = 1, downloading = 2, ready = 3, error = 4, manual = 5 };
// The summary's phase under the same name.
DiagnosticsPhase diagnostics_phase(UpdateSummary::Phase phase);

// What the diagnostics text is made from.
struct DiagnosticsInput {
  std::string app_version;
  std::string platform = "win32";
  std::string os_release;  // or "unknown"
  std::string arch;        // "x64"
  std::optional<std::string> shell_version;
  std::optional<std::string> webview_version;
  DiagnosticsPhase update_phase = DiagnosticsPhase::idle;
  std::uint64_t generated_at = 0;  // milliseconds since the Unix epoch
  bool port_in_use = false;
  ui::WorkerStatus server_status = ui::WorkerStatus::stopped;
  ui::WorkerErrorCode error_code = ui::WorkerErrorCode::none;
};

// What the shell tells the diagnostics about itself.
struct ShellFacts {
  std::string os_release;
  std::string arch;
  std::optional<std::string> shell_version;
  std::optional<std::string> webview_version;
  std::uint64_t generated_at = 0;  // the shell's wall clock, milliseconds since the Unix epoch
};

// The worker's status, error code and port flag and the updater's phase, read one after another as the state
// builder reads them, with the version text of the sources and the platform "win32". Never fails.
std::string diagnostics_text(const DashboardSources& sources, const ShellFacts& shell);

// Nine lines joined by line feeds, no line feed after the last; every text value cleaned (display characters
// only, trimmed of Unicode white space, cut to 64 characters), the two versions "unknown" when absent or empty
// after cleaning. Pure.
std::string format_diagnostics(const DiagnosticsInput& input);

// The text without C0 and C1 controls, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+2069 and U+FEFF; every other
// character stays in its order. A byte that is not part of UTF-8 comes out as U+FFFD.
std::string sanitize_display_text(std::string_view text);

// The record the shell's platform port answers: the fixed platform and architecture texts, two texts passed
// through unchanged (the port's own and the caller's) and a flag that starts false. The core does not read it.
struct PlatformFacts {
  std::string_view platform = "win32";
  std::string_view arch = "x64";
  std::string port_text;
  std::string caller_text;
  bool flag = false;
};

// The session member of the dashboard state, in the UI language: none without a session. A multi session is
// labelled "desktop.ux.sessionMulti" with its candidates upper-cased and the user's language by its own name, a
// demo "desktop.ux.sessionDemo", a meeting pair the two languages' own names joined by " ↔ ". A pair carries voices
// only when one of its two lines exists, and then only the lines that do.
//
// These two are defined here, inline, because the pure view of the window strings (in the ui library, below this
// one) builds the session member with them.
std::optional<ui::SessionView> session_view(const i18n::Export& texts,
                                            const std::optional<ipc::messages::PresenceSession>& session,
                                            std::string_view language);
std::optional<ui::SessionView> session_view(const std::optional<ipc::messages::PresenceSession>& session,
                                            std::string_view language);

// The direction's voice line: its status template filled with the text of the choice's kind; none when the
// choice has no kind.
std::optional<std::string> session_voice_line(const i18n::Export& texts, i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language);
std::optional<std::string> session_voice_line(i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language);

// ---- inline definitions ----

inline std::optional<std::string> session_voice_line(const i18n::Export& texts, i18n::VoiceDirection direction,
                                                     const ipc::messages::SessionVoice& choice,
                                                     std::string_view language) {
  const std::optional<i18n::VoiceLineKind> kind = i18n::voice_line_kind(choice.voice, choice.reason);
  if (!kind) return std::nullopt;
  const std::string_view status = i18n::lookup(texts, language, i18n::voice_line_key(*kind));
  const i18n::Placeholder pairs[] = {{"status", status}};
  return i18n::fill_placeholders(i18n::voice_status_line(texts, language, direction), pairs);
}

inline std::optional<std::string> session_voice_line(i18n::VoiceDirection direction,
                                                     const ipc::messages::SessionVoice& choice,
                                                     std::string_view language) {
  return session_voice_line(i18n::export_(), direction, choice, language);
}

inline std::optional<ui::SessionView> session_view(const i18n::Export& texts,
                                                   const std::optional<ipc::messages::PresenceSession>& session,
                                                   std::string_view language) {
  if (!session) return std::nullopt;
  ui::SessionView view;
  if (const auto* multi = std::get_if<ipc::messages::MultiSession>(&*session)) {
    // The candidates are codes of the language table, so their upper case is ASCII.
    std::string langs;
    for (const std::string& code : multi->candidate_langs) {
      if (!langs.empty()) langs += ", ";
      for (const char c : code) langs.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    const i18n::Placeholder pairs[] = {{"langs", langs},
                                       {"target", i18n::native_language_name(texts, multi->user_lang)}};
    view.label = i18n::fill_placeholders(i18n::lookup(texts, language, "desktop.ux.sessionMulti"), pairs);
    view.started_at = multi->started_at;
    return view;
  }
  const auto& pair = std::get<ipc::messages::PairSession>(*session);
  view.started_at = pair.started_at;
  if (pair.kind == "demo") {
    view.kind = ui::SessionKind::demo;
    view.label = std::string(i18n::lookup(texts, language, "desktop.ux.sessionDemo"));
  } else {
    view.label = std::string(i18n::native_language_name(texts, pair.user_lang));
    view.label += " \u2194 ";
    view.label += i18n::native_language_name(texts, pair.peer_lang);
  }
  if (pair.voices) {
    ui::SessionVoices voices{
        session_voice_line(texts, i18n::VoiceDirection::incoming, pair.voices->incoming, language),
        session_voice_line(texts, i18n::VoiceDirection::outgoing, pair.voices->outgoing, language)};
    if (voices.incoming || voices.outgoing) view.voices = std::move(voices);
  }
  return view;
}

inline std::optional<ui::SessionView> session_view(const std::optional<ipc::messages::PresenceSession>& session,
                                                   std::string_view language) {
  return session_view(i18n::export_(), session, language);
}

}  // namespace desktop_core::app::windows
