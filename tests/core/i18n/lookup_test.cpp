// Text lookup with its per-key fallback, placeholder filling, voice lines, native names and the web site address.

#include "core/i18n/lookup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_settings.hpp"

namespace {

namespace i18n = desktop_core::i18n;
using i18n::Placeholder;

// de lacks "desktop.only_en"; neither has "desktop.nowhere"; only en has voice lines and no names exist for en.
const i18n::Export& fixture() {
  // Parsed once, at the first call, and shared by the tests as a constant, so views returned from
  // lookups stay valid until the program ends.
  static const i18n::Export texts = [] {
    auto parsed = i18n::parse_export(R"({"version": 1, "disabled": [],
      "strings": {"de": {"desktop.title": "Titel"}, "en": {"desktop.title": "Title", "desktop.only_en": "English"}},
      "voiceStatus": {"en": {"incoming": "in: {status}", "outgoing": "out: {status}"}},
      "languageNamesNative": {"de": "Deutsch"}})");
    // An ASSERT returns from its function without a value, which this lambda cannot do. A failed
    // parse is therefore reported here and an empty Export is handed on, so the tests fail without
    // reading a missing value.
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : i18n::Export{};
  }();
  return texts;
}

TEST(FillPlaceholders, FillsNamesAndLeavesEverythingElseAsWritten) {
  struct Case {
    const char* text;
    std::vector<Placeholder> pairs;
    const char* filled;
  };
  const std::vector<Placeholder> version{{"version", "1.2.3"}};
  // A name is made of ASCII letters, digits and underscores, so "{na-me}" and "{é}" stay as
  // written even when a pair with that name exists. In "{{version}}" the outer braces are plain
  // text and the inner part is filled. For a repeated name the later pair wins. Filled values are
  // not scanned again: "{x}{version}" with x set to "{version}" gives "{version}9", so a value
  // containing braces cannot pull in another value.
  for (const Case& c : {
           Case{"update {version} now", version, "update 1.2.3 now"},
           Case{"{{version}}", version, "{1.2.3}"},
           Case{"{a}", {{"a", "1"}, {"a", "2"}}, "2"},
           Case{"{Version}", {{"version", "1"}}, "{Version}"},
           Case{"{unknown}", version, "{unknown}"},
           Case{"{}", version, "{}"},
           Case{"{ version}", version, "{ version}"},
           Case{"at the end {version", version, "at the end {version"},
           Case{"{na-me}", {{"na-me", "x"}, {"na", "y"}}, "{na-me}"},
           Case{"a}b", version, "a}b"},
           Case{"{version}", {{"version", "{version}"}}, "{version}"},
           Case{"{x}{version}", {{"x", "{version}"}, {"version", "9"}}, "{version}9"},
           Case{"", version, ""},
           Case{"no pairs {version}", {}, "no pairs {version}"},
           Case{"v{version}!", {{"version", ""}}, "v!"},
           Case{"{a_1}{B2}", {{"a_1", "x"}, {"B2", "y"}}, "xy"},
           Case{"{é}", {{"é", "x"}}, "{é}"},
       }) {
    EXPECT_EQ(i18n::fill_placeholders(c.text, c.pairs), c.filled) << c.text;
  }
}

TEST(Lookup, FallsBackPerKeyToEnglishThenToTheKey) {
  const i18n::Export& texts = fixture();
  EXPECT_EQ(i18n::lookup(texts, "de", "desktop.title"), "Titel");
  EXPECT_EQ(i18n::lookup(texts, "de", "desktop.only_en"), "English");
  EXPECT_EQ(i18n::lookup(texts, "de", "desktop.nowhere"), "desktop.nowhere");
  // Tags are not normalised at this level: "de-AT" gets the English "Title" and not the German
  // "Titel". Callers have to pass a code from the language table.
  for (const char* other : {"", "xx", "DE", "de-AT"}) {
    EXPECT_EQ(i18n::lookup(texts, other, "desktop.title"), "Title") << other;
  }
  EXPECT_EQ(i18n::lookup_and_fill(texts, "de", "desktop.nowhere", {}), "desktop.nowhere");
}

TEST(Lookup, EmptyTextsGiveKeysCodesAndFixedVoiceLines) {
  // The same empty state an ExportCell falls back to, so these answers are what the user sees when
  // the translations cannot be read.
  const i18n::Export empty;
  EXPECT_EQ(i18n::lookup(empty, "de", "desktop.title"), "desktop.title");
  // With no template in the language or in English, a fixed name is returned, so the caller still
  // has a text to show.
  EXPECT_EQ(i18n::voice_status_line(empty, "de", i18n::VoiceDirection::incoming), "voice_status.line_incoming");
  EXPECT_EQ(i18n::voice_status_line(empty, "de", i18n::VoiceDirection::outgoing), "voice_status.line_outgoing");
  EXPECT_EQ(i18n::native_language_name(empty, "de"), "de");
}

TEST(VoiceLines, TemplatesFallBackToEnglishAndNamesToTheCode) {
  const i18n::Export& texts = fixture();
  // The template comes back with {status} still in it; filling it is a separate step for the
  // caller.
  EXPECT_EQ(i18n::voice_status_line(texts, "de", i18n::VoiceDirection::incoming), "in: {status}");
  EXPECT_EQ(i18n::voice_status_line(texts, "de", i18n::VoiceDirection::outgoing), "out: {status}");
  EXPECT_EQ(i18n::native_language_name(texts, "de"), "Deutsch");
  EXPECT_EQ(i18n::native_language_name(texts, "en"), "en");  // no English fallback for names
  EXPECT_EQ(i18n::native_language_name(texts, "xx"), "xx");
}

TEST(VoiceLines, KindsOfVoiceAndReason) {
  using K = i18n::VoiceLineKind;
  struct Case {
    const char* voice;
    const char* reason;
    // Empty means that this pair of voice and reason has no line to show.
    std::optional<K> kind;
  };
  // Both values count: "premium_limit" gives a line for the standard voice and none for studio. A
  // reason starting with "premium_" that has no kind of its own, such as "premium_future_code",
  // falls under StandardUnavailable, while an unknown reason without that prefix gives no line.
  // The voice is compared with its case, so "Studio" matches nothing.
  for (const Case& c : {
           Case{"studio", "ok", K::Studio},
           Case{"standard", "premium_limit", K::StandardLimit},
           Case{"standard", "no_studio_voice", K::StandardNoVoice},
           Case{"standard", "no_premium_lang", K::StandardNoLang},
           Case{"standard", "premium_unreachable", K::StandardUnavailable},
           Case{"standard", "premium_future_code", K::StandardUnavailable},
           Case{"studio", "planned", std::nullopt},
           Case{"studio", "premium_limit", std::nullopt},
           Case{"standard", "standard_selected", std::nullopt},
           Case{"standard", "not_max", std::nullopt},
           Case{"standard", "something_new", std::nullopt},
           Case{"standard", "ok", std::nullopt},
           Case{"Studio", "ok", std::nullopt},
       }) {
    EXPECT_EQ(i18n::voice_line_kind(c.voice, c.reason), c.kind) << c.voice << "/" << c.reason;
  }
  EXPECT_EQ(i18n::voice_line_key(K::StandardNoLang), "desktop.ux.voiceStandardNoLang");
}

TEST(VoiceLines, ShippedTextsGiveTheSessionLines) {
  // The session line is built in two steps: this text for the kind of voice becomes the value of
  // {status} in the template for the direction.
  const std::string studio(i18n::lookup("en", i18n::voice_line_key(i18n::VoiceLineKind::Studio)));
  EXPECT_EQ(i18n::fill_placeholders(i18n::voice_status_line("en", i18n::VoiceDirection::incoming), {{"status", studio}}),
            "Translation for you: studio voice");
  // The expected words are literals on purpose: a changed shipped text, or a renamed placeholder
  // in it, shows up here.
  EXPECT_EQ(i18n::lookup_and_fill("ru", "desktop.ux.sessionMulti",
                                  {{"langs", "EN, DE, FR"}, {"target", i18n::native_language_name("ru")}}),
            "Авто (EN, DE, FR) → Русский");
  EXPECT_EQ(i18n::lookup("es", "desktop.ux.sessionDemo"), "Conversación de prueba");
}

TEST(WebsiteUrl, SupportedCodesOtherThanEnglishGetTheirPath) {
  const std::string base(build_settings::kWebsiteUrl);
  EXPECT_EQ(i18n::website_url("de"), base + "de/");
  EXPECT_EQ(i18n::website_url("he"), base + "he/");
  // English lives at the base address itself, and an unknown or wrongly cased code goes there too
  // and gets no path of its own.
  for (const char* other : {"en", "EN", "xx", ""}) EXPECT_EQ(i18n::website_url(other), base) << other;
  // The code is appended directly to the base, so the base must end in a slash: without it "de/"
  // would run into the host name or the last path part.
  EXPECT_TRUE(base.starts_with("https://") && base.ends_with("/"));
}

}  // namespace
