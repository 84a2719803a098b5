// Gathering the dashboard state from the live parts: the window language, the worker with and without a
// supervisor, the stored settings and setup flags, the updater's summary, the order of the reads with no lock
// held across another, and the text null when the document cannot be written.

#include "core/app/windows/state_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/i18n/languages.hpp"
#include "tests/core/app/windows/dashboard_sources_fixture.hpp"
#include "tests/support/json_members.hpp"

namespace {

namespace w = desktop_core::app::windows;
namespace we = desktop_core::ui::windows_export;
namespace as = desktop_core::app::assembly;
namespace sv = desktop_core::worker::supervisor;
namespace msg = desktop_core::ipc::messages;
using vq_test::raw_member;
using vq_test::dashboard::Parts;

// The expected pair is the language the window uses, then the stored code or nothing. A system
// locale only ever fills the first half, so the caller can still tell a choice from a fallback.
TEST(WindowLanguage, StoredCodeElseTheSystemLocale) {
  struct Case {
    const char* config;
    const char* system_locale;
    w::WindowLanguage expected;
  };
  // The region part of a locale is dropped, so de-AT gives de. An empty locale or an unknown one
  // such as xx ends at en.
  const Case cases[] = {
      {R"({"uiLang": "ja"})", "de-DE", {"ja", "ja"}},
      {"{}", "de-AT", {"de", std::nullopt}},
      {"{}", "", {"en", std::nullopt}},
      // A stored text that is not one of the codes is passed over for the system locale, and is not stored.
      {R"({"uiLang": "FR"})", "uk-UA", {"uk", std::nullopt}},
      {R"({"uiLang": "pt-BR"})", "xx", {"en", std::nullopt}},
      {R"({"uiLang": "he"})", "", {"he", "he"}},
  };
  const Parts parts;
  for (const Case& c : cases) {
    EXPECT_EQ(w::window_language(parts.sources(c.config, c.system_locale)), c.expected) << c.config;
  }
}

TEST(DashboardState, WithoutAWorkerTheServerIsAFailedStartAndThereIsNoPresence) {
  const Parts parts;
  using Slot = std::shared_ptr<const as::WorkerSlot>;
  // Three ways of having no worker: no slot at all, a slot for a refused token, and a slot saying
  // that none was built. All of them must give the same text.
  for (const Slot& worker : {Slot{}, Slot{as::token_refused_slot()},
                             Slot{std::make_shared<as::WorkerSlot>(as::WorkerSlotForm::NoWorkerBuilt)}}) {
    w::DashboardSources sources = parts.sources();
    sources.worker = worker;
    const std::string text = w::dashboard_state_text(sources);
    EXPECT_EQ(raw_member(text, "server"),
              R"({"errorCode":"start_failed","port":18900,"portInUse":false,"status":"error"})");
    EXPECT_EQ(raw_member(text, "presence"), R"({"activeSessions":0,"connectionLost":false,"extensionDetected":false})");
    EXPECT_EQ(raw_member(text, "session"), "null");
  }
  // The supervisor's answers are never asked for.
  EXPECT_THAT(parts.journal->reads(), testing::Each("update summary"));
}

TEST(DashboardState, GathersEveryPartInOrderOneLockAtATime) {
  Parts parts;
  // From here each source is given a value that differs from its default, so a part that is
  // dropped on the way shows up in the text.
  parts.supervisor->status_ = {sv::WorkerStatus::running, sv::WorkerErrorCode::none};
  msg::PairSession session{"meeting", "ru", "de", 1767225600000, std::nullopt};
  parts.supervisor->presence_ = msg::Presence{true, 2, false, session};
  parts.supervisor->port_in_use_ = true;
  // Of this summary, the updates member carries only the phase and the percentage; the two flags
  // at the end appear as updatesChecked and updatesSupported, and the {3, 1, 0} is not shown while
  // downloading.
  parts.updater->summary_ = {we::UpdateSummary::Phase::downloading, 42, {3, 1, 0}, true, true};
  const std::string text = w::dashboard_state_text(parts.sources(
      R"({"uiLang": "de", "theme": "dark", "autoStart": true, "startServerOnLaunch": false,
          "setupProgress": {"extensionConnected": true, "sttConfigured": true, "meetJoined": true},
          "setupProgressSttReadinessV2": true})"));

  EXPECT_EQ(raw_member(text, "appVersion"), R"("3.0.2")");
  EXPECT_EQ(raw_member(text, "locale"), R"("de")");
  EXPECT_EQ(raw_member(text, "uiLangStored"), R"("de")");
  EXPECT_EQ(raw_member(text, "theme"), R"("dark")");
  EXPECT_EQ(raw_member(text, "settings"), R"({"autoStart":true,"startServerOnLaunch":false})");
  // firstSubtitle is true here although the stored progress does not mention it; with the empty
  // store of the next test it is false.
  EXPECT_EQ(raw_member(text, "setupProgress"),
            R"({"extensionConnected":true,"firstSubtitle":true,"meetJoined":true,"sttConfigured":true})");
  // An error code of none is written as null, not as a text.
  EXPECT_EQ(raw_member(text, "server"), R"({"errorCode":null,"port":18900,"portInUse":true,"status":"running"})");
  EXPECT_EQ(raw_member(text, "presence"), R"({"activeSessions":2,"connectionLost":false,"extensionDetected":true})");
  // The label is made from the pair's codes, each language under its own name: ru and de become
  // Русский ↔ Deutsch. The start time passes through unchanged.
  EXPECT_EQ(raw_member(text, "session"), R"({"kind":"meeting","label":"Русский ↔ Deutsch","startedAt":1767225600000})");
  EXPECT_EQ(raw_member(text, "updates"), R"({"phase":"downloading","percent":42})");
  EXPECT_EQ(raw_member(text, "updatesChecked"), "true");
  EXPECT_EQ(raw_member(text, "updatesSupported"), "true");
  EXPECT_EQ(raw_member(text, "platform"), R"("win32")");
  // Fixes the order and also the number of reads: each source is asked exactly once for one text.
  EXPECT_THAT(parts.journal->reads(), testing::ElementsAre("status", "presence", "port flag", "update summary"));
}

// Pairs a worker in error with an empty store: the worker's own code must come through, where a
// missing worker gives start_failed, and each setting must show its default.
TEST(DashboardState, TheWorkersErrorAndTheDefaultsOfAnEmptyStore) {
  Parts parts;
  parts.supervisor->status_ = {sv::WorkerStatus::error, sv::WorkerErrorCode::crash_loop};
  const std::string text = w::dashboard_state_text(parts.sources("{}", "fr-FR"));
  EXPECT_EQ(raw_member(text, "server"), R"({"errorCode":"crash_loop","port":18900,"portInUse":false,"status":"error"})");
  EXPECT_EQ(raw_member(text, "presence"), R"({"activeSessions":0,"connectionLost":false,"extensionDetected":false})");
  EXPECT_EQ(raw_member(text, "locale"), R"("fr")");
  // The locale above fell back to fr from the system, but that fallback is not presented as a
  // stored choice.
  EXPECT_EQ(raw_member(text, "uiLangStored"), "null");
  EXPECT_EQ(raw_member(text, "theme"), R"("system")");
  EXPECT_EQ(raw_member(text, "settings"), R"({"autoStart":false,"startServerOnLaunch":true})");
  EXPECT_EQ(raw_member(text, "setupProgress"),
            R"({"extensionConnected":false,"firstSubtitle":false,"meetJoined":false,"sttConfigured":false})");
}

TEST(DashboardState, TheNullUpdaterIsIdleUnsupportedAndUnchecked) {
  const Parts parts;
  // A missing updater and the null object must be indistinguishable in the result.
  for (const std::shared_ptr<as::UpdaterHost>& updater : {std::shared_ptr<as::UpdaterHost>{}, as::UpdaterHost::null_object()}) {
    w::DashboardSources sources = parts.sources();
    sources.updater = updater;
    // Both read as a default-constructed summary, which is what the three members below spell out.
    EXPECT_EQ(w::read_updates(sources), we::UpdateSummary{});
    const std::string text = w::dashboard_state_text(sources);
    // No percent member in the idle phase, unlike the downloading phase above.
    EXPECT_EQ(raw_member(text, "updates"), R"({"phase":"idle"})");
    EXPECT_EQ(raw_member(text, "updatesChecked"), "false");
    EXPECT_EQ(raw_member(text, "updatesSupported"), "false");
  }
}

TEST(DashboardState, ATextThatCannotBeWrittenGivesNull) {
  const Parts parts;
  w::DashboardSources sources = parts.sources();
  // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the version is not
  // valid UTF-8 and cannot be written as JSON text.
  sources.app_version = "3.0.\xc3";
  // One bad member gives up the whole document, not just itself. The result is still valid JSON,
  // so the reader can parse it and see that there is no state.
  EXPECT_EQ(w::dashboard_state_text(sources), "null");
}

}  // namespace
