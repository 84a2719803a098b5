/*
 * Builds the dashboard's session entry from the session record: a label, a start time and, for a
 * pair, its voice lines. `session_view` branches on the type of session and calls
 * `session_voice_line` once for each direction of a pair. The overloads without translations pass
 * the process-wide ones.
 */
#include "core/ui/windows_export/session_view.hpp"

#include <utility>
#include <variant>

namespace desktop_core::ui::windows_export {

std::optional<std::string> session_voice_line(const i18n::Export& texts, i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language) {
  // Voice and reason are judged together. Without a kind there is no status to show, so the whole
  // line is left out instead of showing an unfilled template.
  const std::optional<i18n::VoiceLineKind> kind = i18n::voice_line_kind(choice.voice, choice.reason);
  if (!kind) return std::nullopt;
  const std::string_view status = i18n::lookup(texts, language, i18n::voice_line_key(*kind));
  const i18n::Placeholder pairs[] = {{"status", status}};
  return i18n::fill_placeholders(i18n::voice_status_line(texts, language, direction), pairs);
}

std::optional<std::string> session_voice_line(i18n::VoiceDirection direction,
                                              const ipc::messages::SessionVoice& choice, std::string_view language) {
  return session_voice_line(i18n::export_(), direction, choice, language);
}

std::optional<SessionView> session_view(const i18n::Export& texts,
                                        const std::optional<ipc::messages::PresenceSession>& session,
                                        std::string_view language) {
  if (!session) return std::nullopt;
  SessionView view;
  if (const auto* multi = std::get_if<ipc::messages::MultiSession>(&*session)) {
    // The candidates are codes of the language table, so their upper case is ASCII.
    std::string langs;
    for (const std::string& code : multi->candidate_langs) {
      // The separator goes in only once something has been written, so "de" and "fr" give "DE, FR"
      // and a single candidate has no comma.
      if (!langs.empty()) langs += ", ";
      for (const char c : code) langs.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    const i18n::Placeholder pairs[] = {{"langs", langs},
                                       {"target", i18n::native_language_name(texts, multi->user_lang)}};
    view.label = i18n::fill_placeholders(i18n::lookup(texts, language, "desktop.ux.sessionMulti"), pairs);
    view.started_at = multi->started_at;
    // Multi sessions end here, so they get no voices and keep the default kind.
    return view;
  }
  // `std::get` throws for any type but a pair, so a further session type needs its own branch
  // before this line.
  const auto& pair = std::get<ipc::messages::PairSession>(*session);
  view.started_at = pair.started_at;
  // Any kind other than "demo" is labelled as a meeting between two languages and leaves
  // `view.kind` at its default.
  if (pair.kind == "demo") {
    view.kind = SessionKind::demo;
    view.label = std::string(i18n::lookup(texts, language, "desktop.ux.sessionDemo"));
  } else {
    view.label = std::string(i18n::native_language_name(texts, pair.user_lang));
    view.label += " \u2194 ";
    view.label += i18n::native_language_name(texts, pair.peer_lang);
  }
  if (pair.voices) {
    SessionVoices voices{session_voice_line(texts, i18n::VoiceDirection::incoming, pair.voices->incoming, language),
                         session_voice_line(texts, i18n::VoiceDirection::outgoing, pair.voices->outgoing, language)};
    // With neither line, `voices` stays unset, so a reader never meets an empty pair of lines.
    if (voices.incoming || voices.outgoing) view.voices = std::move(voices);
  }
  return view;
}

std::optional<SessionView> session_view(const std::optional<ipc::messages::PresenceSession>& session,
                                        std::string_view language) {
  return session_view(i18n::export_(), session, language);
}

}  // namespace desktop_core::ui::windows_export
