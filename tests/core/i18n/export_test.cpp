// Reading the translations document: its typed form, the errors that name what is wrong, and the once-read
// process copy with its one ERROR and empty fallback.

#include "core/i18n/export.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/i18n/languages.hpp"
#include "core/i18n/lookup.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace i18n = desktop_core::i18n;
using i18n::ExportError;
using testing::ElementsAre;

// "desktop.b" is written before "desktop.a" on purpose: the parsing test expects the sorted order,
// so a document already in order would prove nothing.
constexpr std::string_view kStrings = R"("strings": {"de": {"desktop.b": "B", "desktop.a": "A"}, "en": {"desktop.a": "a"}})";
// The number under "x" would be an error if it were read as a voice line. Parsing still has to
// succeed, because only the two named lines are taken from each language.
constexpr std::string_view kVoice = R"("voiceStatus": {"en": {"outgoing": "o {status}", "incoming": "i {status}", "x": 1}})";
constexpr std::string_view kNames = R"("languageNamesNative": {"de": "Deutsch"})";

// A document with every required member; `version` and `extra` members are the caller's.
std::string document(std::string_view version = "1", std::string_view extra = "") {
  // The text is put on one line with fixed spacing, and the expected error columns below count on
  // it. With the defaults it is 244 characters long, so a changed fragment moves those columns.
  std::string text = "{\"version\": " + std::string(version) + ", \"disabled\": [\"fr\"], ";
  text += std::string(kStrings) + ", " + std::string(kVoice) + ", " + std::string(kNames);
  if (!extra.empty()) text += ", " + std::string(extra);
  return text + "}";
}

// The member must be present and must not come first, since the two characters before it go too.
// If it is not found, erase gets a position past the end and throws std::out_of_range.
std::string without(std::string text, std::string_view member) {
  const std::size_t at = text.find(member);
  text.erase(at - 2, member.size() + 2);  // the member and the ", " before it
  return text;
}

// The middle field stays 0 here; it carries the version found in the document when the case is
// Version.
ExportError json_error(std::string text) { return ExportError{ExportError::Case::Json, 0, std::move(text)}; }

TEST(ParseExport, ReadsTheFiveMembersSortedAndSkipsTheRest) {
  // Three spellings must give the same result: the plain document, one with two unknown top-level
  // members, and one with white space around it.
  for (const std::string& text :
       {document(), document("1", R"("languages": ["en", "de"], "future": {"x": [1, 2]})"), "\n\t " + document() + "\r\n"}) {
    auto parsed = i18n::parse_export(text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(parsed->version, 1u);
    EXPECT_THAT(parsed->disabled, ElementsAre("fr"));
    ASSERT_EQ(parsed->strings.size(), 2u);
    const i18n::KeyTexts* de = parsed->strings.find("de");
    ASSERT_TRUE(de);
    EXPECT_EQ(de->begin()->first, "desktop.a");  // kept in key order whatever the text's order
    EXPECT_EQ(*de->find("desktop.b"), "B");
    // The expected value lists incoming first although the document writes outgoing first, so the
    // lines are matched by name and not by position.
    EXPECT_EQ(*parsed->voice_status.find("en"), (i18n::VoiceLines{"i {status}", "o {status}"}));
    EXPECT_EQ(*parsed->language_names_native.find("de"), "Deutsch");
  }
}

TEST(ParseExport, ErrorsNameTheMemberThatIsWrong) {
  struct Case {
    const char* name;
    std::string text;
    ExportError error;
  };
  // Offsets found in this copy are used to edit fresh document("1") texts. That works because "1"
  // is also the default version, so both texts are identical.
  const std::string doc = document();
  // Columns count from 1. The default document has 244 characters, so in doc + " x" the x stands
  // at column 246. An extra member follows the 243 characters before the closing brace and a ", ",
  // so its opening quote is at 246 too. The second "desktop.a" has 72 characters before it, hence
  // column 73. In `disabled.1` the index counts from 0, and 4294967296 is 2^32, one more than 32
  // bits can hold.
  for (const Case& c : {
           Case{"version 2", document("2"), ExportError{ExportError::Case::Version, 2, {}}},
           Case{"version 0", document("0"), ExportError{ExportError::Case::Version, 0, {}}},
           Case{"no native names", without(doc, kNames), json_error("missing member `languageNamesNative`")},
           Case{"no version", doc.substr(0, 1) + doc.substr(doc.find("\"disabled\"")),
                json_error("missing member `version`")},
           Case{"version negative", document("-1"), json_error("member `version` is not an unsigned 32-bit integer")},
           Case{"version above 32 bits", document("4294967296"),
                json_error("member `version` is not an unsigned 32-bit integer")},
           Case{"version a text", document("\"1\""), json_error("member `version` is not an unsigned 32-bit integer")},
           Case{"disabled entry", document("1", "").replace(doc.find("[\"fr\"]"), 6, "[\"fr\", 3]"),
                json_error("member `disabled.1` is not a text")},
           Case{"a text that is a number", document("1").replace(doc.find("\"B\""), 3, "7"),
                json_error("member `strings.de.desktop.b` is not a text")},
           Case{"voice line missing", document("1").replace(doc.find("\"outgoing\""), 10, "\"outgone\""),
                json_error("missing member `voiceStatus.en.outgoing`")},
           Case{"repeated top-level member", document("1", R"("version": 1)"),
                json_error("repeated member `version` at line 1 column 246")},
           Case{"repeated key", document("1").replace(doc.find("\"desktop.b\""), 11, "\"desktop.a\""),
                json_error("repeated member `desktop.a` at line 1 column 73")},
           Case{"trailing text", doc + " x", json_error("invalid_json at line 1 column 246")},
           Case{"not an object", "[1]", json_error("the document is not an object")},
       }) {
    auto parsed = i18n::parse_export(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), c.error) << c.name << ": " << parsed.error().display();
  }
  EXPECT_EQ(i18n::parse_export(document("2")).error().display(), "desktop i18n export has version 2, expected 1");
}

TEST(ExportCell, AnUnusableTextIsLoggedOnceAtFirstUseAcrossThreads) {
  vq_test::LogCapture logs;
  const std::string text = document("2");
  i18n::ExportCell cell(text);
  EXPECT_TRUE(logs.lines().empty());  // nothing at construction: the ERROR belongs to the first use

  // The threads spin on this flag until all eight have been started, so that their first calls to
  // get() fall as close together as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Sized before any thread starts, so the elements never move, and each thread writes its own
  // slot without a lock.
  std::vector<const i18n::Export*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &cell.get();
    });
  }
  go = true;
  // Joining comes before the slots are read; without it the reads below would race with the
  // writes.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(&cell.get(), seen.front());
  for (const i18n::Export* e : seen) EXPECT_EQ(e, seen.front());
  // ElementsAre demands exactly this one line, so a second ERROR from another thread or from the
  // later get() would fail here.
  EXPECT_THAT(logs.lines(), ElementsAre("ERROR desktop_core::i18n: desktop i18n export unusable; falling back to keys "
                                        "error=desktop i18n export has version 2, expected 1"));

  // The fallback is empty in every member, so lookups give their keys.
  const i18n::Export& fallback = cell.get();
  EXPECT_TRUE(fallback.disabled.empty() && fallback.strings.empty() && fallback.voice_status.empty() &&
              fallback.language_names_native.empty());
  EXPECT_EQ(i18n::lookup(fallback, "de", "desktop.title"), "desktop.title");
}

TEST(ExportCell, ProcessCopyIsTheEmbeddedDocument) {
  vq_test::LogCapture logs;
  const i18n::Export& texts = i18n::export_();
  EXPECT_EQ(&texts, &i18n::export_());
  EXPECT_EQ(texts.version, 1u);
  // One table of strings per supported language: adding a language to the table without its texts,
  // or the reverse, fails here.
  EXPECT_EQ(texts.strings.size(), i18n::SUPPORTED_LANGUAGES.size());
  EXPECT_TRUE(logs.lines_at_least(desktop_core::log::Level::ERROR).empty());
}

}  // namespace
