// The dashboard state document and the three answers as JSON texts, byte for byte: member orders, the forms of
// optional members, the label maps in byte order of their names, escapes, and the usage numbers.

#include "core/ui/dashboard_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "build_settings.hpp"
#include "core/ui/windows_export/document.hpp"
#include "tests/support/json_members.hpp"

namespace {

namespace ui = desktop_core::ui;
namespace we = desktop_core::ui::windows_export;
using desktop_core::json::WriteError;

// Names out of byte order in the document ("Zeta" sorts before "alpha", upper case before lower), the picker
// out of alphabetical order, as stored.
const we::WindowsExport& contract() {
  // Static, because the states built below keep pointers into this document; it is parsed once and
  // stays alive until the process ends.
  static const we::WindowsExport document = we::parse_windows_export(R"({"version": 1, "strings": {"en": {
      "dashboard": {"title": "Velquarin", "alpha": "a", "Zeta": "z"},
      "ux": {"retry": "Retry", "cancel": "Cancel"},
      "uiLangOptions": [{"value": "ru", "label": "Русский"}, {"value": "en", "label": "English"}]}}})");
  return document;
}

ui::DashboardState base_state() {
  // A reference and not a copy: the pointers set below must lead into the static document, not
  // into a local that ends with this function.
  const we::WindowStrings& en = we::select_strings(contract(), "en");
  ui::DashboardState state;
  state.app_version = "3.0.2";
  state.download_url = "https://velquarin.com/download/";
  state.server_ws_url = "ws://127.0.0.1:18900";
  state.website_url = "https://velquarin.com/";
  // Only the status of the server is set; other members that are not assigned here, such as theme
  // and session, show their default values in the document.
  state.server.status = ui::WorkerStatus::running;
  state.strings = &en.dashboard;
  state.ux = &en.ux;
  state.ui_lang_options = &en.ui_lang_options;
  return state;
}

std::string text_of(const ui::DashboardState& state) {
  // A write error is reported as a test failure and the empty text returned in its place, so
  // callers can go on without checking.
  auto text = state.to_json_text();
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

std::string member(const ui::DashboardState& state, std::string_view name) {
  // Gives the raw JSON text of one member, so strings keep their quotes and escapes. "<absent>" is
  // not valid JSON and cannot be mistaken for a member that is there with the value null.
  return vq_test::raw_member(text_of(state), name).value_or("<absent>");
}

// The label maps come out in byte order, with "Zeta" before "alpha", while uiLangOptions keeps its
// stored order, "ru" before "en". Members without a value differ as well: session, errorCode and
// uiLangStored are written as null.
TEST(DashboardState, WholeDocumentInItsMemberOrder) {
  EXPECT_EQ(text_of(base_state()),
            "{\"appVersion\":\"3.0.2\",\"downloadUrl\":\"https://velquarin.com/download/\",\"extensionStoreUrl\":\"" +
                std::string(build_settings::kExtensionStoreUrl) +
                "\",\"locale\":\"en\",\"logoUrl\":\"icon.png\",\"platform\":\"win32\","
                "\"presence\":{\"activeSessions\":0,\"connectionLost\":false,\"extensionDetected\":false},"
                "\"server\":{\"errorCode\":null,\"port\":18900,\"portInUse\":false,\"status\":\"running\"},"
                "\"serverWsUrl\":\"ws://127.0.0.1:18900\",\"session\":null,"
                "\"settings\":{\"autoStart\":false,\"startServerOnLaunch\":true},"
                "\"setupProgress\":{\"extensionConnected\":false,\"firstSubtitle\":false,\"meetJoined\":false,"
                "\"sttConfigured\":false},"
                "\"strings\":{\"Zeta\":\"z\",\"alpha\":\"a\",\"title\":\"Velquarin\"},\"theme\":\"system\","
                "\"uiLangOptions\":[{\"value\":\"ru\",\"label\":\"Русский\"},{\"value\":\"en\",\"label\":\"English\"}],"
                "\"uiLangStored\":null,\"updates\":{\"phase\":\"idle\"},\"updatesChecked\":false,"
                "\"updatesSupported\":false,\"ux\":{\"cancel\":\"Cancel\",\"retry\":\"Retry\"},"
                "\"websiteUrl\":\"https://velquarin.com/\"}");
}

TEST(DashboardState, EmptyWindowStringsGiveEmptyMapsAndList) {
  ui::DashboardState state = base_state();
  // The three pointers lead to empty containers and are not null, so the members are written as {}
  // or [] and not as null.
  state.strings = &we::empty_window_strings().dashboard;
  state.ux = &we::empty_window_strings().ux;
  state.ui_lang_options = &we::empty_window_strings().ui_lang_options;
  EXPECT_EQ(member(state, "strings"), "{}");
  EXPECT_EQ(member(state, "ux"), "{}");
  EXPECT_EQ(member(state, "uiLangOptions"), "[]");
  // A default document points at the same shared empty value.
  EXPECT_EQ(member(ui::DashboardState{}, "uiLangOptions"), "[]");
}

// One change to the base state and the exact JSON text of the member it affects. The change is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct MemberCase {
  const char* name;
  void (*change)(ui::DashboardState&);
  const char* member;
  const char* expected;
};

const MemberCase kMemberCases[] = {
    {"no session", [](ui::DashboardState&) {}, "session", "null"},
    {"session without voices",
     [](ui::DashboardState& s) { s.session = ui::SessionView{ui::SessionKind::meeting, "Русский ↔ Deutsch", 1767225600000, {}}; },
     "session", R"({"kind":"meeting","label":"Русский ↔ Deutsch","startedAt":1767225600000})"},
    {"voices that hold no line are left out",
     [](ui::DashboardState& s) { s.session = ui::SessionView{ui::SessionKind::demo, "T", 5, ui::SessionVoices{}}; },
     "session", R"({"kind":"demo","label":"T","startedAt":5})"},
    {"outgoing line alone",
     [](ui::DashboardState& s) {
       // The first voice is the incoming line and the second the outgoing one; the empty first one
       // leaves no trace in the JSON.
       s.session = ui::SessionView{ui::SessionKind::meeting, "L", 1, ui::SessionVoices{std::nullopt, "out"}};
     },
     "session", R"({"kind":"meeting","label":"L","startedAt":1,"voices":{"outgoing":"out"}})"},
    {"both lines",
     [](ui::DashboardState& s) { s.session = ui::SessionView{ui::SessionKind::meeting, "L", 1, ui::SessionVoices{"in", "out"}}; },
     "session", R"({"kind":"meeting","label":"L","startedAt":1,"voices":{"incoming":"in","outgoing":"out"}})"},
    {"port in use",
     [](ui::DashboardState& s) {
       // Set by position: error code, port, port in use, status. The JSON writes them in the same
       // order.
       s.server = {ui::WorkerErrorCode::port_in_use, 18900, true, ui::WorkerStatus::error};
     },
     "server", R"({"errorCode":"port_in_use","port":18900,"portInUse":true,"status":"error"})"},
    {"crash loop", [](ui::DashboardState& s) { s.server = {ui::WorkerErrorCode::crash_loop, 18900, false, ui::WorkerStatus::error}; },
     "server", R"({"errorCode":"crash_loop","port":18900,"portInUse":false,"status":"error"})"},
    {"stopped", [](ui::DashboardState& s) { s.server.status = ui::WorkerStatus::stopped; }, "server",
     R"({"errorCode":null,"port":18900,"portInUse":false,"status":"stopped"})"},
    {"stored language", [](ui::DashboardState& s) { s.ui_lang_stored = "ja"; }, "uiLangStored", R"("ja")"},
    {"theme dark", [](ui::DashboardState& s) { s.theme = ui::Theme::Dark; }, "theme", R"("dark")"},
    {"theme light", [](ui::DashboardState& s) { s.theme = ui::Theme::Light; }, "theme", R"("light")"},
    {"platform darwin", [](ui::DashboardState& s) { s.platform = ui::Platform::darwin; }, "platform", R"("darwin")"},
    {"platform linux", [](ui::DashboardState& s) { s.platform = ui::Platform::linux; }, "platform", R"("linux")"},
    {"presence",
     [](ui::DashboardState& s) { s.presence = {18446744073709551615ull, true, false}; },
     "presence", R"({"activeSessions":18446744073709551615,"connectionLost":true,"extensionDetected":false})"},
    {"settings", [](ui::DashboardState& s) { s.settings = {true, false}; }, "settings",
     R"({"autoStart":true,"startServerOnLaunch":false})"},
    {"setup progress", [](ui::DashboardState& s) { s.setup_progress = {true, false, true, false}; }, "setupProgress",
     R"({"extensionConnected":true,"firstSubtitle":false,"meetJoined":true,"sttConfigured":false})"},
    {"checking", [](ui::DashboardState& s) { s.updates.phase = ui::UpdatesView::Phase::checking; }, "updates",
     R"({"phase":"checking"})"},
    {"downloading",
     [](ui::DashboardState& s) {
       s.updates.phase = ui::UpdatesView::Phase::downloading;
       s.updates.percent = 42;
       // Set on purpose although this phase has no use for it: each phase writes only its own
       // members, so a value left from another phase must not show.
       s.updates.version = "not written";
     },
     "updates", R"({"phase":"downloading","percent":42})"},
    {"ready",
     [](ui::DashboardState& s) {
       s.updates.phase = ui::UpdatesView::Phase::ready;
       s.updates.version = "3.1.0";
       // The same check the other way round: a percent left from the download must not appear once
       // the phase is ready.
       s.updates.percent = 9;
     },
     "updates", R"({"phase":"ready","version":"3.1.0"})"},
    {"error",
     [](ui::DashboardState& s) {
       // The members of updates are not sorted by name like those of the outer document: phase
       // comes first and the details follow, here the message.
       s.updates.phase = ui::UpdatesView::Phase::error;
       s.updates.message = "Something went wrong";
     },
     "updates", R"({"phase":"error","message":"Something went wrong"})"},
    {"manual",
     [](ui::DashboardState& s) {
       // The one phase in this table with two details, written as version and then installerUrl.
       s.updates.phase = ui::UpdatesView::Phase::manual;
       s.updates.version = "3.1.0";
       s.updates.installer_url = "https://velquarin.com/de/download/zelmo/windows/";
     },
     "updates", R"({"phase":"manual","version":"3.1.0","installerUrl":"https://velquarin.com/de/download/zelmo/windows/"})"},
    {"line feed, quote, backslash and a control escaped; Cyrillic, Japanese and slash raw",
     [](ui::DashboardState& s) { s.app_version = "a\nb\"c\\d\x01\x1f/Привет日本"; }, "appVersion",
     R"("a\nb\"c\\d\u0001\u001f/Привет日本")"},
};

class DashboardStateMember : public testing::TestWithParam<MemberCase> {};

TEST_P(DashboardStateMember, IsWrittenExactly) {
  ui::DashboardState state = base_state();
  // Each row starts from a fresh base state, so the rows do not affect one another.
  GetParam().change(state);
  EXPECT_EQ(member(state, GetParam().member), GetParam().expected);
  // Whatever changed, the document keeps its 21 members in their order.
  const auto members = vq_test::raw_members(text_of(state));
  // Must stop the test here, as the loop below dereferences members.
  ASSERT_TRUE(members.has_value());
  std::vector<std::string> names;
  for (const auto& [name, value] : *members) names.push_back(name);
  // The names are in byte order, which puts "server" before "serverWsUrl" and "session". A new
  // member has to be added both here and in the whole document test, at its sorted place.
  EXPECT_EQ(names, (std::vector<std::string>{"appVersion", "downloadUrl", "extensionStoreUrl", "locale", "logoUrl",
                                             "platform", "presence", "server", "serverWsUrl", "session", "settings",
                                             "setupProgress", "strings", "theme", "uiLangOptions", "uiLangStored",
                                             "updates", "updatesChecked", "updatesSupported", "ux", "websiteUrl"}));
}

// Tests are named by row index, r0 for the first, because gtest allows only letters, digits and
// underscores in these names and the row names contain spaces. Inserting a row therefore renames
// the ones after it.
INSTANTIATE_TEST_SUITE_P(Table, DashboardStateMember, testing::ValuesIn(kMemberCases),
                         [](const auto& info) { return "r" + std::to_string(info.index); });

TEST(DashboardState, ATextThatIsNotUtf8IsAWriteError) {
  ui::DashboardState state = base_state();
  // The byte 0xFF cannot occur in UTF-8. Writing gives an error and no text, instead of replacing
  // the byte.
  state.app_version = "3.0.\xff";
  EXPECT_EQ(state.to_json_text(), std::unexpected(WriteError::invalid_utf8));
  // The state is moved in, so it must not be read after this line. The error inside it becomes the
  // error of the whole answer, with no partial JSON.
  ui::ServerOutcome outcome{true, false, std::move(state)};
  EXPECT_EQ(outcome.to_json_text(), std::unexpected(WriteError::invalid_utf8));
}

TEST(ServerOutcome, CancelledOnlyWhenTrueAndTheStateOnlyWhenBuilt) {
  // The outcome holds the state with exactly the text it has on its own, so that text is reused as
  // the expected value.
  const std::string state = text_of(base_state());
  EXPECT_EQ((ui::ServerOutcome{true, true, base_state()}.to_json_text()),
            "{\"ok\":true,\"cancelled\":true,\"state\":" + state + "}");
  EXPECT_EQ((ui::ServerOutcome{true, false, base_state()}.to_json_text()), "{\"ok\":true,\"state\":" + state + "}");
  // Without a state the member is left out, not written as null.
  EXPECT_EQ((ui::ServerOutcome{false, false, std::nullopt}.to_json_text()), "{\"ok\":false}");
}

TEST(CommandOutcome, NeverWritesAnErrorItDoesNotHave) {
  EXPECT_EQ((ui::CommandOutcome{true, std::nullopt}.to_json_text()), R"({"ok":true})");
  // A failure without a text stays without one: no error member, neither null nor empty.
  EXPECT_EQ((ui::CommandOutcome{false, std::nullopt}.to_json_text()), R"({"ok":false})");
  EXPECT_EQ((ui::CommandOutcome{false, "the \"link\"\nfailed"}.to_json_text()),
            R"({"ok":false,"error":"the \"link\"\nfailed"})");
}

TEST(UsageAnswer, TheThreeFormsAndTheNumbers) {
  // JSON has no form for infinity or NaN, so such values have to come out as null.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const double nan = std::nan("");
  struct Case {
    ui::UsageAnswer answer;
    const char* expected;
  };
  // Values are given in the order used, limit, percent, legacy flag, period start, period end,
  // period kind. The percent is written as given and not worked out: 12 of 3600 would be 0.33, yet
  // 0.3 stays, and a limit of 0 goes with 150.25. Whole numbers get ".0", so 12 becomes 12.0. An
  // instant that is absent is left out, but one that is present and not finite is written as null.
  const Case cases[] = {
      {ui::UsageAnswer::of({12, 3600, 0.3, true, {}, {}, {}}),
       R"({"usedSeconds":12.0,"limitSeconds":3600.0,"percent":0.3,"legacyPeriod":true})"},
      {ui::UsageAnswer::of({5400, 0, 150.25, false, 1767225600000.0, 1769904000000.0, ui::PeriodKind::calendar}),
       R"({"usedSeconds":5400.0,"limitSeconds":0.0,"percent":150.25,"legacyPeriod":false,)"
       R"("periodStartedAt":1767225600000.0,"periodEndsAt":1769904000000.0,"periodKind":"calendar"})"},
      {ui::UsageAnswer::of({0.1, 1, 0, false, std::nullopt, 2.5, ui::PeriodKind::transition}),
       R"({"usedSeconds":0.1,"limitSeconds":1.0,"percent":0.0,"legacyPeriod":false,"periodEndsAt":2.5,)"
       R"("periodKind":"transition"})"},
      // No period kind recognised: the member is left out, the instants stay.
      {ui::UsageAnswer::of({1, 2, 3, false, 4.0, std::nullopt, std::nullopt}),
       R"({"usedSeconds":1.0,"limitSeconds":2.0,"percent":3.0,"legacyPeriod":false,"periodStartedAt":4.0})"},
      {ui::UsageAnswer::of({nan, kInf, -kInf, false, kInf, nan, std::nullopt}),
       R"({"usedSeconds":null,"limitSeconds":null,"percent":null,"legacyPeriod":false,"periodStartedAt":null,)"
       R"("periodEndsAt":null})"},
      {ui::UsageAnswer::unauthorized(), R"({"status":"unauthorized"})"},
      {ui::UsageAnswer::unavailable(), "null"},
  };
  // The two answers without numbers differ in shape: unauthorized is an object with a status,
  // unavailable is the bare text null.
  for (const Case& c : cases) EXPECT_EQ(c.answer.to_json_text(), c.expected);
}

}  // namespace
