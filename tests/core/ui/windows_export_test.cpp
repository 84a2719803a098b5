// The window contract's reader (which never fails), the once-read process copy and the selection of a language's
// window strings.

#include "core/ui/windows_export/document.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/i18n/languages.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace we = desktop_core::ui::windows_export;
using testing::ElementsAre;

// The exact line expected for each unusable text. It names no cause, so nothing of the document or
// of the reader's own message can slip into the log.
constexpr std::string_view kUnusable =
    "ERROR desktop_core::ui::windows_export: desktop windows export unusable; window tables are empty";

// The option carries an extra member "x", which the reader has to ignore.
std::string entry(std::string_view start) {
  return R"({"dashboard": {"btnStart": ")" + std::string(start) +
         R"("}, "ux": {"retry": "R"}, "uiLangOptions": [{"value": "de", "label": "Deutsch", "x": 1}]})";
}

// The version is inserted as raw JSON, without quotes, so "2" becomes the number 2. The strings
// are the inside of the object, and an empty text gives an object without languages.
std::string document(std::string_view version, std::string_view strings) {
  return "{\"version\": " + std::string(version) + ", \"strings\": {" + std::string(strings) + "}}";
}

TEST(WindowsExport, ReadsEntriesAndSkipsCasesAndOtherMembers) {
  vq_test::LogCapture logs;
  // The second text holds the same entries behind unknown members, with the version in the middle,
  // so neither extra members nor their order may matter.
  for (const std::string& text :
       {document("1", "\"en\": " + entry("Start") + ", \"de\": " + entry("Starten")),
        "{\"cases\": {\"dashboard\": [{\"id\": \"x\"}]}, \"more\": 1, \"version\": 1, \"strings\": {\"en\": " +
            entry("Start") + ", \"de\": " + entry("Starten") + "}}"}) {
    const we::WindowsExport parsed = we::parse_windows_export(text);
    ASSERT_EQ(parsed.strings.size(), 2u);
    const we::WindowStrings& de = we::select_strings(parsed, "de");
    EXPECT_EQ(*de.dashboard.find("btnStart"), "Starten");
    EXPECT_EQ(*de.ux.find("retry"), "R");
    EXPECT_THAT(de.ui_lang_options, ElementsAre(we::UiLangOption{"de", "Deutsch"}));
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(WindowsExport, AnUnusableDocumentIsEmptyWithOneErrorAndNoReaderText) {
  // One flaw anywhere voids everything: a foreign or missing version, an entry without a member, a
  // language given twice, a text that is a number, an option without a label, characters after the
  // end, or no JSON at all.
  for (const std::string& text : {
           document("2", "\"en\": " + entry("Start")),
           document("1", "\"en\": {\"dashboard\": {}, \"ux\": {}}"),  // one entry without uiLangOptions
           document("1", "\"en\": " + entry("Start") + ", \"en\": " + entry("Start")),
           document("1", "\"en\": {\"dashboard\": {\"a\": 1}, \"ux\": {}, \"uiLangOptions\": []}"),
           document("1", "\"en\": {\"dashboard\": {}, \"ux\": {}, \"uiLangOptions\": [{\"value\": \"de\"}]}"),
           std::string("{\"strings\": {}}"),
           document("1", "") + " trailing",
           std::string("not json"),
       }) {
    // A new capture per text, so that the check below means one line for each and not one in
    // total.
    vq_test::LogCapture logs;
    const we::WindowsExport parsed = we::parse_windows_export(text);
    EXPECT_EQ(parsed, we::WindowsExport{}) << text;
    // The empty document reports version 1 even where the text said 2.
    EXPECT_EQ(parsed.version, 1u);
    EXPECT_THAT(logs.lines(), ElementsAre(kUnusable)) << text;
    // Selecting from the empty document still gives a usable reference, so callers need no check
    // of their own.
    const we::WindowStrings& any = we::select_strings(parsed, "de");
    EXPECT_TRUE(any.dashboard.empty() && any.ux.empty() && any.ui_lang_options.empty());
  }
}

TEST(WindowsExport, SelectionFallsBackByWholeEntry) {
  const we::WindowsExport both = we::parse_windows_export(
      document("1", "\"en\": " + entry("Start") + ", \"de\": {\"dashboard\": {}, \"ux\": {}, \"uiLangOptions\": []}"));
  // de has an entry without btnStart: no English fallback for that one name.
  EXPECT_FALSE(we::select_strings(both, "de").dashboard.contains("btnStart"));
  const we::WindowsExport english = we::parse_windows_export(document("1", "\"en\": " + entry("Start")));
  // The same object as the English entry, not a copy.
  EXPECT_EQ(&we::select_strings(english, "de"), english.strings.find("en"));
  const we::WindowsExport none = we::parse_windows_export(document("1", "\"fr\": " + entry("Démarrer")));
  const we::WindowStrings& empty = we::select_strings(none, "de");
  EXPECT_TRUE(empty.dashboard.empty());
  // The document here is a temporary that is gone after this statement, so the empty value cannot
  // be part of it.
  EXPECT_EQ(&empty, &we::select_strings(we::WindowsExport{}, "xx"));  // one shared empty value
}

TEST(WindowsExport, TheProcessCopyHasEveryLanguage) {
  vq_test::LogCapture logs;
  const we::WindowsExport& contract = we::windows_export();
  // Equal addresses show that the second call returns the first one's copy.
  EXPECT_EQ(&contract, &we::windows_export());
  EXPECT_EQ(contract.strings.size(), desktop_core::i18n::SUPPORTED_LANGUAGES.size());
  EXPECT_EQ(*we::select_strings("de").dashboard.find("title"), "Velquarin");
  // The pointers are equal because an unknown language is given the English entry itself.
  EXPECT_EQ(we::select_strings("xx").dashboard.find("btnStart"), we::select_strings("en").dashboard.find("btnStart"));
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
