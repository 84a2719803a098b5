// The dashboard state derived from the builder's input alone: the reference cases member by member, the update
// phases, the window strings' selection, and one whole document.

#include "core/ui/windows_export/dashboard_view.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "build_settings.hpp"
#include "core/i18n/export.hpp"
#include "tests/support/json_members.hpp"

namespace {

namespace ui = desktop_core::ui;
namespace we = desktop_core::ui::windows_export;
namespace msg = desktop_core::ipc::messages;
using desktop_core::ui::windows_export::DashboardInput;
using desktop_core::ui::windows_export::UpdateSummary;

// The expected URLs append a path straight to this text, as in kSite + "de/download/", so they
// count on the setting ending in a slash. English adds no language segment: its site URL is kSite
// itself and its download page kSite + "download/".
const std::string kSite(build_settings::kWebsiteUrl);

// Parsed on the first call and kept for the life of the process, so a state that points into these
// strings never outlives them. The German entry differs from the English one in each member:
// another title, no ux texts, no options. A German view that showed "retry" would therefore have
// mixed two entries instead of taking one whole.
const we::WindowsExport& contract() {
  static const we::WindowsExport document = we::parse_windows_export(R"({"version": 1, "strings": {
      "en": {"dashboard": {"title": "Velquarin"}, "ux": {"retry": "Retry"},
             "uiLangOptions": [{"value": "de", "label": "Deutsch"}, {"value": "en", "label": "English"}]},
      "de": {"dashboard": {"title": "Velquarin DE"}, "ux": {}, "uiLangOptions": []}}})");
  return document;
}

// As the reference cases hold it: running, English, the updater idle and not checked.
DashboardInput base_input() {
  // What is not set here stays at the defaults of DashboardInput, and the expected texts lean on
  // them: locale en, platform win32, port 18900, autoStart false and startServerOnLaunch true.
  // Changing a default breaks cases that never mention it.
  DashboardInput input;
  input.app_version = "3.0.2";
  // The session member is written only for a running server, so the session cases start from this
  // status and change it where they need null.
  input.server.status = ui::WorkerStatus::running;
  return input;
}

// The start time is fixed so that the expected texts can spell out startedAt. The empty last field
// means no voices were reported, and the written session then has no "voices" member at all.
msg::PairSession pair(std::string kind, std::string user, std::string peer) {
  return msg::PairSession{std::move(kind), std::move(user), std::move(peer), 1767225600000, std::nullopt};
}

// Builds the state and writes it in one expression, because the state points into the window
// strings it was given. Without further arguments it takes the real translations but the small
// contract above, so window texts in the expectations stay short and known.
std::string text_of(const DashboardInput& input, const desktop_core::i18n::Export& texts = desktop_core::i18n::export_(),
                    const we::WindowsExport& windows = contract()) {
  auto text = we::dashboard_view(input, texts, windows).to_json_text();
  // Not fatal: a state that cannot be written is recorded here, and the empty text returned below
  // then fails the caller's comparisons too.
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// One change to the base input and the members it must lead to. The change is a plain function
// pointer, so its lambda cannot capture anything. Values are raw JSON text, compared character by
// character, which also fixes the order of members inside an object. Members that a row does not
// list go unchecked.
struct ViewCase {
  const char* id;
  void (*change)(DashboardInput&);
  std::vector<std::pair<std::string, std::string>> expected;  // member name, raw value
};

const std::vector<ViewCase>& view_cases() {
  static const std::vector<ViewCase> cases = {
      {"server-error-port-in-use",
       [](DashboardInput& in) {
         // The code and the flag are separate inputs, so the row sets both; the entry_missing row
         // further down leaves the flag alone and expects false.
         in.server.status = ui::WorkerStatus::error;
         in.server.error_code = ui::WorkerErrorCode::port_in_use;
         in.server.port_in_use = true;
       },
       {{"server", R"({"errorCode":"port_in_use","port":18900,"portInUse":true,"status":"error"})"}}},
      {"server-stopped", [](DashboardInput& in) { in.server.status = ui::WorkerStatus::stopped; },
       {{"server", R"({"errorCode":null,"port":18900,"portInUse":false,"status":"stopped"})"},
        {"serverWsUrl", R"("ws://127.0.0.1:18900")"}}},
      {"session-meta-without-active-sessions",
       [](DashboardInput& in) { in.server.session = pair("meeting", "ru", "de"); },
       {{"session", "null"}}},
      {"session-meta-while-server-stopped",
       [](DashboardInput& in) {
         // Active sessions and a reported session are both there, yet the stopped status alone is
         // enough to give null.
         in.server.status = ui::WorkerStatus::stopped;
         in.server.presence.active_sessions = 1;
         in.server.session = pair("meeting", "ru", "de");
       },
       {{"session", "null"}}},
      {"session-meeting-without-voices",
       [](DashboardInput& in) {
         // The positive counterpart of the two rows above: running, at least one active session
         // and a reported session together give the member. The label names each language in that
         // language, so an English UI still shows "Русский ↔ Deutsch".
         in.server.presence.active_sessions = 1;
         in.server.session = pair("meeting", "ru", "de");
       },
       {{"session", R"({"kind":"meeting","label":"Русский ↔ Deutsch","startedAt":1767225600000})"},
        {"presence", R"({"activeSessions":1,"connectionLost":false,"extensionDetected":false})"}}},
      {"locale-de-from-os", [](DashboardInput& in) { in.locale = "de"; },
       {{"locale", R"("de")"},
        {"downloadUrl", "\"" + kSite + "de/download/\""},
        {"websiteUrl", "\"" + kSite + "de/\""},
        {"uiLangStored", "null"},
        {"strings", R"({"title":"Velquarin DE"})"},
        {"ux", "{}"},
        {"uiLangOptions", "[]"}}},
      {"locale-ja-stored",
       [](DashboardInput& in) {
         // The URLs follow the locale even though the contract lacks it: the download page gets
         // "ja/" while the window strings come from English. The stored choice is a separate
         // input, null in the German row above and "ja" here.
         in.locale = "ja";
         in.ui_lang_stored = "ja";
       },
       // No entry for ja in the contract: the English window strings, whole.
       {{"locale", R"("ja")"},
        {"uiLangStored", R"("ja")"},
        {"downloadUrl", "\"" + kSite + "ja/download/\""},
        {"strings", R"({"title":"Velquarin"})"},
        {"uiLangOptions", R"([{"value":"de","label":"Deutsch"},{"value":"en","label":"English"}])"}}},
      {"settings-off-dark-windows",
       [](DashboardInput& in) {
         // The two settings are autoStart, then startServerOnLaunch. The second is true by
         // default, so false here shows that the input is really copied.
         in.platform = ui::Platform::win32;
         in.theme = ui::Theme::Dark;
         in.settings = {false, false};
         in.app_version = "2.3.4";
       },
       {{"platform", R"("win32")"},
        {"theme", R"("dark")"},
        {"settings", R"({"autoStart":false,"startServerOnLaunch":false})"},
        {"appVersion", R"("2.3.4")"}}},
      {"presence-connection-lost",
       [](DashboardInput& in) {
         // Both flags may be true at once: a lost connection does not reset the detected
         // extension. With no active session the session member stays null.
         in.server.presence.extension_detected = true;
         in.server.presence.connection_lost = true;
       },
       {{"presence", R"({"activeSessions":0,"connectionLost":true,"extensionDetected":true})"}, {"session", "null"}}},
      {"running-with-sessions-but-no-session-reported",
       [](DashboardInput& in) { in.server.presence.active_sessions = 2; }, {{"session", "null"}}},
      {"error-code-beside-a-status-is-copied",
       [](DashboardInput& in) {
         // Unlike the first row, portInUse is not touched, so an error status with a code must not
         // turn it on by itself.
         in.server.status = ui::WorkerStatus::error;
         in.server.error_code = ui::WorkerErrorCode::entry_missing;
       },
       {{"server", R"({"errorCode":"entry_missing","port":18900,"portInUse":false,"status":"error"})"}}},
      {"setup-progress",
       [](DashboardInput& in) { in.setup_progress = {true, true, false, true}; },
       {{"setupProgress", R"({"extensionConnected":true,"firstSubtitle":true,"meetJoined":false,"sttConfigured":true})"}}},
      {"updater-idle-unchecked", [](DashboardInput&) {},
       {{"updates", R"({"phase":"idle"})"}, {"updatesChecked", "false"}, {"updatesSupported", "false"}}},
      {"updater-checking",
       [](DashboardInput& in) {
         // The summary's fields are phase, percent, version, supported and checked. Percent 7 and
         // version 1.2.3 are filled in on purpose: in the checking phase neither may reach the
         // document, which holds the phase alone. The last two differ, true and false, so swapping
         // them would fail the row.
         in.updates = {UpdateSummary::Phase::checking, 7, {1, 2, 3}, true, false};
       },
       {{"updates", R"({"phase":"checking"})"}, {"updatesChecked", "false"}, {"updatesSupported", "true"}}},
      {"updater-downloading-42",
       [](DashboardInput& in) { in.updates = {UpdateSummary::Phase::downloading, 42, {3, 1, 0}, true, true}; },
       {{"updates", R"({"phase":"downloading","percent":42})"}, {"updatesChecked", "true"}}},
      {"updater-ready-3-1-0",
       [](DashboardInput& in) { in.updates = {UpdateSummary::Phase::ready, 0, {3, 1, 0}, true, true}; },
       {{"updates", R"({"phase":"ready","version":"3.1.0"})"}}},
      {"updater-manual-de-windows",
       [](DashboardInput& in) {
         // The first version part is the largest unsigned 32-bit value; read as signed it would
         // come out as -1. The installer page is put together from the site, the language segment
         // and the page of the platform, here the default win32, which gives "windows/".
         in.locale = "de";
         in.updates = {UpdateSummary::Phase::manual, 0, {4294967295u, 0, 12}, false, true};
       },
       {{"updates", "{\"phase\":\"manual\",\"version\":\"4294967295.0.12\",\"installerUrl\":\"" + kSite +
                        "de/download/zelmo/windows/\"}"}}},
      {"updater-manual-darwin",
       [](DashboardInput& in) {
         // The platform is written as "darwin" but its page is named "macos". As the locale is
         // English, no language segment stands between the site and the path.
         in.platform = ui::Platform::darwin;
         in.updates = {UpdateSummary::Phase::manual, 0, {3, 1, 0}, false, true};
       },
       {{"updates", "{\"phase\":\"manual\",\"version\":\"3.1.0\",\"installerUrl\":\"" + kSite +
                        "download/zelmo/macos/\"}"},
        {"platform", R"("darwin")"}}},
      {"updater-manual-linux",
       [](DashboardInput& in) {
         // Linux has no installer page of its own: the URL ends at the general download page of
         // the language, "he/download/".
         in.platform = ui::Platform::linux;
         in.locale = "he";
         in.updates = {UpdateSummary::Phase::manual, 0, {3, 1, 0}, false, true};
       },
       {{"updates", "{\"phase\":\"manual\",\"version\":\"3.1.0\",\"installerUrl\":\"" + kSite + "he/download/\"}"}}},
      {"updater-error-ru",
       [](DashboardInput& in) {
         // Only the message accompanies the phase. It comes from the translations in the UI
         // language, not from the window strings, whose small contract has no Russian entry.
         in.locale = "ru";
         in.updates = {UpdateSummary::Phase::error, 0, {}, true, true};
       },
       {{"updates", R"({"phase":"error","message":"Во время обновления что-то пошло не так. Повторите попытку позже."})"}}},
  };
  return cases;
}

class DashboardView : public testing::TestWithParam<ViewCase> {};

TEST_P(DashboardView, GivesTheReferenceMembers) {
  // A fresh base for each row, so no change carries over to the next one.
  DashboardInput input = base_input();
  GetParam().change(input);
  const std::string text = text_of(input);
  for (const auto& [name, value] : GetParam().expected) {
    // The reader gives an optional, so a member missing from the document differs from any
    // expected value and fails here, with the row's id in the message.
    EXPECT_EQ(vq_test::raw_member(text, name), value) << GetParam().id << ": " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DashboardView, testing::ValuesIn(view_cases()), [](const auto& info) {
  std::string name = info.param.id;
  // GoogleTest accepts only letters, digits and underscores in the name of a parameterised test,
  // so "locale-de-from-os" becomes "locale_de_from_os".
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
});

TEST(DashboardView, WholeDocumentOfASessionWithVoicesWhileDownloading) {
  DashboardInput input = base_input();
  input.ui_lang_stored = "en";
  input.theme = ui::Theme::Light;
  // One active session, the extension detected, the connection not lost. The count has to be above
  // zero or the session set below would be written as null.
  input.server.presence = {1, true, false};
  auto session = pair("meeting", "en", "de");
  // The incoming voice comes first, the outgoing one second. Both pairs give a line: "studio" with
  // "ok" the short one, "standard" with "premium_limit" the one that explains the limit.
  session.voices = msg::SessionVoices{{"studio", "ok"}, {"standard", "premium_limit"}};
  input.server.session = session;
  input.updates = {UpdateSummary::Phase::downloading, 42, {3, 1, 0}, true, true};
  // The entire text is compared, so an added, lost or moved member fails here even if no row above
  // looks at it. Top-level members stand in alphabetical order, from appVersion to websiteUrl.
  // Nested objects need not follow that: "phase" comes before "percent", and "value" before
  // "label".
  EXPECT_EQ(text_of(input),
            "{\"appVersion\":\"3.0.2\",\"downloadUrl\":\"" + kSite + "download/\",\"extensionStoreUrl\":\"" +
                std::string(build_settings::kExtensionStoreUrl) +
                "\",\"locale\":\"en\",\"logoUrl\":\"icon.png\",\"platform\":\"win32\","
                "\"presence\":{\"activeSessions\":1,\"connectionLost\":false,\"extensionDetected\":true},"
                "\"server\":{\"errorCode\":null,\"port\":18900,\"portInUse\":false,\"status\":\"running\"},"
                "\"serverWsUrl\":\"ws://127.0.0.1:18900\","
                "\"session\":{\"kind\":\"meeting\",\"label\":\"English ↔ Deutsch\",\"startedAt\":1767225600000,"
                "\"voices\":{\"incoming\":\"Translation for you: studio voice\",\"outgoing\":\"Your speech: standard "
                "voice — this month's studio voice limit is used up, it returns on the 1st\"}},"
                "\"settings\":{\"autoStart\":false,\"startServerOnLaunch\":true},"
                "\"setupProgress\":{\"extensionConnected\":false,\"firstSubtitle\":false,\"meetJoined\":false,"
                "\"sttConfigured\":false},\"strings\":{\"title\":\"Velquarin\"},\"theme\":\"light\","
                "\"uiLangOptions\":[{\"value\":\"de\",\"label\":\"Deutsch\"},{\"value\":\"en\",\"label\":\"English\"}],"
                "\"uiLangStored\":\"en\",\"updates\":{\"phase\":\"downloading\",\"percent\":42},"
                "\"updatesChecked\":true,\"updatesSupported\":true,\"ux\":{\"retry\":\"Retry\"},"
                "\"websiteUrl\":\"" + kSite + "\"}");
}

TEST(DashboardView, TheErrorMessageFallsBackToEnglishPerKey) {
  // Russian has an entry here but lacks the error text, so the fallback must be made for the
  // single key. This differs from the window strings, where an existing entry is taken whole and
  // its gaps stay.
  auto texts = desktop_core::i18n::parse_export(R"({"version": 1, "disabled": [], "voiceStatus": {},
      "languageNamesNative": {},
      "strings": {"en": {"desktop.update.error.generic": "Update failed"}, "ru": {"desktop.title": "Вельквaрин"}}})");
  // Stops the test before the dereference below if the reader refuses the document.
  ASSERT_TRUE(texts.has_value());
  DashboardInput input = base_input();
  input.locale = "ru";
  input.updates.phase = UpdateSummary::Phase::error;
  EXPECT_EQ(vq_test::raw_member(text_of(input, *texts), "updates"), R"({"phase":"error","message":"Update failed"})");
  // With no text anywhere the key itself stands.
  const desktop_core::i18n::Export empty;
  // The default-made export has no languages, so neither Russian nor English can answer. The
  // member is still written with a message, which keeps the shape of the error phase the same.
  EXPECT_EQ(vq_test::raw_member(text_of(input, empty), "updates"),
            R"({"phase":"error","message":"desktop.update.error.generic"})");
}

TEST(DashboardView, NoWindowStringsForTheLocaleNorEnglishGiveEmptyMaps) {
  // The only entry is neither the requested language nor English. It must not be used as a last
  // resort, so the French title may not appear.
  const we::WindowsExport only_fr = we::parse_windows_export(
      R"({"version": 1, "strings": {"fr": {"dashboard": {"title": "T"}, "ux": {"a": "b"}, "uiLangOptions": []}}})");
  const we::WindowsExport none{};
  // A contract with a foreign entry and one with no entries at all have to look the same to the
  // window: the three members are present and empty, not null and not absent.
  for (const we::WindowsExport* windows : {&only_fr, &none}) {
    const std::string text = text_of(base_input(), desktop_core::i18n::export_(), *windows);
    EXPECT_EQ(vq_test::raw_member(text, "strings"), "{}");
    EXPECT_EQ(vq_test::raw_member(text, "ux"), "{}");
    EXPECT_EQ(vq_test::raw_member(text, "uiLangOptions"), "[]");
  }
}

TEST(DashboardView, LabelsPointIntoTheSharedWindowStrings) {
  DashboardInput input = base_input();
  input.locale = "ar";
  // The form with one argument uses the process-wide translations and window strings, unlike
  // text_of, which passes the small contract.
  const ui::DashboardState state = we::dashboard_view(input);
  const we::WindowStrings& ar = we::select_strings("ar");
  // Addresses are compared, not contents: the state holds pointers to the shared maps and copies
  // nothing. Whoever builds a state from a contract of their own must therefore keep that contract
  // alive as long as the state.
  EXPECT_EQ(state.strings, &ar.dashboard);
  EXPECT_EQ(state.ux, &ar.ux);
  EXPECT_EQ(state.ui_lang_options, &ar.ui_lang_options);
  // Without this the address checks would also pass if both sides had ended at the shared empty
  // value.
  EXPECT_FALSE(ar.dashboard.empty());
  EXPECT_EQ(state.locale, "ar");
  EXPECT_EQ(state.website_url, kSite + "ar/");
}

TEST(DashboardView, AMultiSessionInHebrewKeepsItsOrder) {
  DashboardInput input = base_input();
  input.locale = "he";
  input.server.presence.active_sessions = 3;
  // The list order en, ar must survive into "(EN, AR)", with the codes in upper case and the
  // target language by its own name. The comparison follows the order in memory; an editor may
  // display the right-to-left parts differently.
  input.server.session = msg::MultiSession{"he", {"en", "ar"}, 9};
  EXPECT_EQ(vq_test::raw_member(text_of(input), "session"),
            R"({"kind":"meeting","label":"אוטומטי (EN, AR) → עברית","startedAt":9})");
}

}  // namespace
