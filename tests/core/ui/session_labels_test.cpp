// The session member of the dashboard state: its label and voice lines in the UI language, written as the
// document writes it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/ui/dashboard_state.hpp"
#include "core/ui/windows_export/session_view.hpp"
#include "tests/support/json_members.hpp"

namespace {

namespace we = desktop_core::ui::windows_export;
namespace ui = desktop_core::ui;
namespace msg = desktop_core::ipc::messages;
using desktop_core::i18n::VoiceDirection;

// Voices are optional, and leaving them out is a case of its own: the session is then written
// without a "voices" member.
msg::PairSession pair(std::string kind, std::string user, std::string peer,
                      std::optional<msg::SessionVoices> voices = std::nullopt) {
  return msg::PairSession{std::move(kind), std::move(user), std::move(peer), 1767225600000, std::move(voices)};
}

// Arguments go in the order incoming voice, its reason, outgoing voice, its reason. The reasons
// are plain text, which lets a row pass a code that the view does not know.
msg::SessionVoices voices(const char* in_voice, const char* in_reason, const char* out_voice, const char* out_reason) {
  return msg::SessionVoices{{in_voice, in_reason}, {out_voice, out_reason}};
}

// The view as the state document writes its "session" member.
std::string written(const std::optional<ui::SessionView>& view) {
  // The other members keep their defaults, as only "session" is read back. Going through the whole
  // document tests the view together with its writing.
  ui::DashboardState state;
  state.session = view;
  // Two outcomes stay apart: no session is the JSON text null, while a document without the member
  // gives "<absent>". No row expects the latter, so it fails wherever it turns up.
  return vq_test::raw_member(state.to_json_text().value_or(""), "session").value_or("<absent>");
}

// An empty meta stands for no reported session; otherwise it holds a pair or a multi session. The
// locale is the UI language and need not be one of the session's languages.
struct SessionCase {
  const char* id;
  const char* locale;
  std::optional<msg::PresenceSession> meta;
  const char* expected;
};

// The rows fix which voice and reason pairs give a line. "studio" speaks only with "ok";
// "standard" speaks with premium_limit, no_studio_voice, premium_unreachable and no_premium_lang,
// and is silent with standard_selected, not_max and the unknown something_new. A silent direction
// is left out, and if both are silent "voices" goes too. Demo sessions take a fixed label in the
// UI language, whatever their language pair.
const SessionCase kCases[] = {
    {"no-session", "en", std::nullopt, "null"},
    {"meeting-pair-studio-and-limit", "en",
     pair("meeting", "en", "de", voices("studio", "ok", "standard", "premium_limit")),
     R"({"kind":"meeting","label":"English ↔ Deutsch","startedAt":1767225600000,"voices":{"incoming":)"
     R"("Translation for you: studio voice","outgoing":"Your speech: standard voice — this month's studio voice )"
     R"(limit is used up, it returns on the 1st"}})"},
    {"meeting-pair-only-outgoing-line", "en",
     pair("meeting", "en", "de", voices("studio", "planned", "studio", "ok")),
     R"({"kind":"meeting","label":"English ↔ Deutsch","startedAt":1767225600000,"voices":{"outgoing":)"
     R"("Your speech: studio voice"}})"},
    {"meeting-pair-only-incoming-line", "en",
     pair("meeting", "en", "de", voices("standard", "no_studio_voice", "standard", "standard_selected")),
     R"({"kind":"meeting","label":"English ↔ Deutsch","startedAt":1767225600000,"voices":{"incoming":)"
     R"("Translation for you: standard voice — there is no studio version of this voice"}})"},
    {"meeting-pair-no-line-at-all", "en",
     pair("meeting", "en", "de", voices("studio", "planned", "standard", "standard_selected")),
     R"({"kind":"meeting","label":"English ↔ Deutsch","startedAt":1767225600000})"},
    {"meeting-pair-not-max-and-unknown", "en",
     pair("meeting", "ru", "de", voices("standard", "not_max", "standard", "something_new")),
     R"({"kind":"meeting","label":"Русский ↔ Deutsch","startedAt":1767225600000})"},
    {"meeting-pair-unavailable-and-no-language", "en",
     pair("meeting", "en", "uk", voices("standard", "premium_unreachable", "standard", "no_premium_lang")),
     R"({"kind":"meeting","label":"English ↔ Українська","startedAt":1767225600000,"voices":{"incoming":)"
     R"("Translation for you: standard voice — studio voices are not available right now","outgoing":)"
     R"("Your speech: standard voice — studio voices do not speak this language yet"}})"},
    {"meeting-pair-without-voices-in-ru", "ru", pair("meeting", "ru", "de"),
     R"({"kind":"meeting","label":"Русский ↔ Deutsch","startedAt":1767225600000})"},
    {"multi-ru", "ru", msg::MultiSession{"ru", {"en", "de", "fr"}, 1767225600000},
     R"({"kind":"meeting","label":"Авто (EN, DE, FR) → Русский","startedAt":1767225600000})"},
    {"multi-en-one-language", "en", msg::MultiSession{"ru", {"uk"}, 1767225600000},
     R"({"kind":"meeting","label":"Auto (UK) → Русский","startedAt":1767225600000})"},
    {"demo-with-voices", "es", pair("demo", "es", "en", voices("studio", "ok", "standard", "premium_limit")),
     R"({"kind":"demo","label":"Conversación de prueba","startedAt":1767225600000,"voices":{"incoming":)"
     R"("Traducción para ti: voz de estudio","outgoing":"Tu voz: voz estándar: se agotó el límite de voz de )"
     R"(estudio de este mes, vuelve el día 1"}})"},
    {"demo-without-voices-in-ja", "ja", pair("demo", "ja", "en"),
     R"({"kind":"demo","label":"テスト会話","startedAt":1767225600000})"},
};

class SessionView : public testing::TestWithParam<SessionCase> {};

TEST_P(SessionView, GivesTheReferenceView) {
  // The form without translations uses those of the process. The locale picks the wording, such as
  // "Авто" or "Auto", while language names stay in their own language.
  EXPECT_EQ(written(we::session_view(GetParam().meta, GetParam().locale)), GetParam().expected) << GetParam().id;
}

INSTANTIATE_TEST_SUITE_P(Cases, SessionView, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.id;
  // Dashes are not allowed in GoogleTest names, so "multi-ru" turns into "multi_ru".
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
});

TEST(SessionVoiceLine, EachKindAndTheTextsOfAnEmptyTranslation) {
  EXPECT_EQ(we::session_voice_line(VoiceDirection::incoming, {"studio", "ok"}, "de"),
            "Übersetzung für Sie: Studiostimme");
  // A reason the view has no text for, yet beginning with "premium_", reads like
  // premium_unreachable. Compare something_new in the table above, which gives no line. A new
  // premium reason thus still tells the user something.
  EXPECT_EQ(we::session_voice_line(VoiceDirection::outgoing, {"standard", "premium_future_code"}, "en"),
            "Your speech: standard voice — studio voices are not available right now");
  // The pair contradicts itself: a studio voice with a limit reason. No line is given, not even
  // the one about the limit.
  EXPECT_EQ(we::session_voice_line(VoiceDirection::outgoing, {"studio", "premium_limit"}, "en"), std::nullopt);
  // Without translations the template and the status are their keys.
  const desktop_core::i18n::Export empty;
  // The key has no place for the status, so only the template's key is seen, with nothing filled
  // in.
  EXPECT_EQ(we::session_voice_line(empty, VoiceDirection::incoming, {"studio", "ok"}, "en"),
            "voice_status.line_incoming");
  // Language names fall back as well: without a native name the code itself stands in the label,
  // giving "ru ↔ de".
  EXPECT_EQ(written(we::session_view(empty, pair("meeting", "ru", "de"), "en")),
            R"({"kind":"meeting","label":"ru ↔ de","startedAt":1767225600000})");
}

}  // namespace
