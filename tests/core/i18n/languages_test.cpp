// The language table, the normalisation of locale tags, the choice of the UI language and the system locale.

#include "core/i18n/languages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/store/config.hpp"

namespace {

namespace i18n = desktop_core::i18n;

TEST(Languages, LookupsAnswerTheTablesOwnTextAndCompareExactly) {
  EXPECT_EQ(i18n::SUPPORTED_LANGUAGES.front(), "en");
  EXPECT_EQ(i18n::SUPPORTED_LANGUAGES.back(), "he");
  const std::string de = "de";  // a caller's text that dies: the answer must not point into it
  const auto code = i18n::supported_language(de);
  ASSERT_TRUE(code);
  // The addresses are compared, not the characters. Equal text would also pass if the answer
  // pointed into `de`, which is what this must rule out.
  EXPECT_EQ(code->data(), i18n::SUPPORTED_LANGUAGES[1].data());
  EXPECT_EQ(i18n::known_language("he")->data(), i18n::SUPPORTED_LANGUAGES[34].data());
  // Case, a trailing space and a region part each defeat the match, so a locale tag has to be
  // normalised before it is looked up here.
  for (const char* text : {"DE", "de ", "", "xx", "pt-BR"}) {
    EXPECT_FALSE(i18n::supported_language(text)) << text;
    EXPECT_FALSE(i18n::is_supported_language(text)) << text;
  }
  EXPECT_TRUE(i18n::is_supported_language("nb"));
}

TEST(Languages, NormalisationCutsAtTheHyphenOnlyAndMapsTheAliases) {
  struct Case {
    const char* tag;
    const char* code;
  };
  // The part before the first hyphen is lowered in case and then matched: "NB-no" gives "NB", then
  // "nb". "pt_BR" has no hyphen, so the whole tag is looked up, not found, and English is the
  // answer. "-de" leaves an empty part and ends the same way.
  for (const Case& c : {Case{"de-AT", "de"}, Case{"pt-BR", "pt"}, Case{"zh-Hans-CN", "zh"}, Case{"NB-no", "nb"},
                        Case{"no", "nb"}, Case{"nn-NO", "nb"}, Case{"in", "id"}, Case{"iw-IL", "he"},
                        Case{"pt_BR", "en"}, Case{"", "en"}, Case{"xx", "en"}, Case{"english", "en"}, Case{"-de", "en"},
                        Case{"FR", "fr"}}) {
    const std::string_view code = i18n::normalize_language_tag(c.tag);
    EXPECT_EQ(code, c.code) << c.tag;
    // Whatever the tag, the result is a code from the table, so callers need no check of their
    // own.
    EXPECT_TRUE(i18n::supported_language(code)) << c.tag;
  }
}

TEST(Languages, TheStoredPreferenceWinsUnlessUnknownOrDisabled) {
  using Disabled = std::vector<std::string>;
  struct Case {
    const char* name;
    Disabled disabled;
    std::optional<std::string_view> stored;
    const char* locale;
    const char* code;
  };
  // The choice runs from the stored code to the normalised locale to English, and a disabled
  // language is passed over in the first two steps. With fr and de disabled, stored "fr" fails,
  // "de-DE" becomes de and fails, and en remains. English is the last resort, so disabling it
  // cannot leave the user without a language.
  for (const Case& c : {
           Case{"stored fr", {}, "fr", "de-DE", "fr"},
           Case{"stored FR is not normalised", {}, "FR", "de-DE", "de"},
           Case{"empty stored", {}, "", "de-DE", "de"},
           Case{"nothing stored", {}, std::nullopt, "de-DE", "de"},
           Case{"fr disabled", {"fr"}, "fr", "de-DE", "de"},
           Case{"fr and de disabled", {"fr", "de"}, "fr", "de-DE", "en"},
           Case{"en disabled still gives en", {"en"}, std::nullopt, "xx", "en"},
           Case{"en disabled, stored en", {"en"}, "en", "xx", "en"},
           Case{"disabled compared byte for byte", {"FR"}, "fr", "de-DE", "fr"},
       }) {
    EXPECT_EQ(i18n::pick_language(c.disabled, c.stored, c.locale), c.code) << c.name;
  }
}

TEST(Languages, TheDocumentsStoredLanguageIsCheckedAndAnUnknownOneDropped) {
  desktop_core::store::config::ConfigDocument copy;
  copy.ui_lang = "xx";
  // The call takes the document by reference and clears an unknown ui_lang in it, besides
  // returning the language from the locale.
  EXPECT_EQ(i18n::resolve_language_for_document(copy, "it-IT"), "it");
  EXPECT_FALSE(copy.ui_lang);  // the caller can see the preference did not survive
  copy.ui_lang = "uk";
  EXPECT_EQ(i18n::resolve_language_for_document(copy, "it-IT"), "uk");
  EXPECT_EQ(copy.ui_lang, "uk");
  // The shipped translations disable nothing.
  EXPECT_EQ(i18n::resolve_language("sv", "de"), "sv");
  EXPECT_EQ(i18n::resolve_language(std::nullopt, "pt_BR"), "en");
}

TEST(SystemLocale, TakesTheFirstSetVariableInTheHyphenForm) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    const char* tag;
  };
  // An empty value counts as not set, and the first one that is set decides alone. "C.UTF-8" in
  // lc_all therefore gives an empty tag although lang holds "de_DE". Otherwise the encoding after
  // "." and the modifier after "@" are cut and the underscore becomes a hyphen: "sr_RS@latin"
  // gives "sr-RS".
  for (const Case& c : {Case{"", "", "de_DE.UTF-8", "de-DE"}, Case{"pt_BR", "", "de_DE.UTF-8", "pt-BR"},
                        Case{"", "sr_RS@latin", "", "sr-RS"}, Case{"C.UTF-8", "", "de_DE", ""},
                        Case{"", "POSIX", "de_DE", ""}, Case{"C", "", "", ""}, Case{"", "", "", ""}}) {
    EXPECT_EQ(i18n::system_locale_from(c.lc_all, c.lc_messages, c.lang), c.tag)
        << c.lc_all << "|" << c.lc_messages << "|" << c.lang;
  }
  // The form this system hands over must normalise as the language: the underscore form would give en.
  EXPECT_EQ(i18n::normalize_language_tag(i18n::system_locale_from("", "", "pt_BR.UTF-8")), "pt");
}

TEST(SystemLocale, ATestCanSetIt) {
  {
    // The override lasts as long as this object, so the inner block ends it before the real locale
    // is checked.
    i18n::ScopedSystemLocale set("uk-UA");
    EXPECT_EQ(i18n::system_locale(), "uk-UA");
  }
  // getenv returns null for a variable that is not set; it is turned into "", which
  // system_locale_from treats as not set.
  EXPECT_EQ(i18n::system_locale(), i18n::system_locale_from(getenv("LC_ALL") ? getenv("LC_ALL") : "",
                                                            getenv("LC_MESSAGES") ? getenv("LC_MESSAGES") : "",
                                                            getenv("LANG") ? getenv("LANG") : ""));
}

}  // namespace
