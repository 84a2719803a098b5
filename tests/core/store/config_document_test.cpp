/*
 * Checks how config.json text becomes a ConfigDocument and goes back to text, and the decisions
 * made from its fields. Parsing gives either a document or an error with a fixed text: a wrong
 * type in a strict field refuses the whole file, while a lenient field is just dropped. Writing
 * puts the known keys in a fixed order and the others after them, sorted, so the output can be
 * compared byte for byte. The tests work on strings in memory and touch no config file.
 */
#include "core/store/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.hpp"

namespace {

using desktop_core::store::config::ConfigDocument;
using desktop_core::store::config::ConfigLoadError;
namespace json = desktop_core::json;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed encoding
// gives an empty string, so the caller's comparison fails too. The bytes are copied because the
// view points into a local result.
std::string encode(const ConfigDocument& doc) {
  auto bytes = doc.to_json();
  EXPECT_TRUE(bytes.has_value());
  return bytes ? std::string(bytes->view()) : std::string();
}

// A depth of 2 gives "[[]]". The parentheses matter: with braces the two values would be taken as
// a list of characters.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ConfigDocument, EmptyObjectWritesTheSchemaVersionAlone) {
  auto doc = ConfigDocument::from_json(std::string_view("{}"));
  ASSERT_TRUE(doc);
  // A missing schemaVersion reads as 1.
  EXPECT_EQ(doc->schema_version, 1u);
  EXPECT_EQ(encode(*doc), "{\n  \"schemaVersion\": 1\n}\n");
}

TEST(ConfigDocument, KnownKeysInFixedOrderThenOthersSortedWithNestedIndent) {
  const std::string text = R"({"zeta": [1, {"b": 2, "a": "x\u0001"}], "alpha": {}, "wsAuthToken": "tok",
    "fingerprintV1": "fp", "migratedFrom": {"z": 1, "a": 2}, "setupProgressSttReadinessV2": true,
    "setupProgress": {"meetJoined": true}, "deviceId": "d", "theme": "dark", "uiLang": "de",
    "dashboardIntroShownV1": false, "settingsMigratedV1": true, "startServerOnLaunch": false,
    "autoStart": true, "schemaVersion": 0, "dup": 1, "dup": 2.5})";
  auto doc = ConfigDocument::from_json(text);
  ASSERT_TRUE(doc) << doc.error().display();
  EXPECT_EQ(encode(*doc),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"autoStart\": true,\n"
            "  \"startServerOnLaunch\": false,\n"
            "  \"settingsMigratedV1\": true,\n"
            "  \"dashboardIntroShownV1\": false,\n"
            "  \"uiLang\": \"de\",\n"
            "  \"theme\": \"dark\",\n"
            "  \"deviceId\": \"d\",\n"
            "  \"setupProgress\": {\n"
            "    \"meetJoined\": true\n"
            "  },\n"
            "  \"setupProgressSttReadinessV2\": true,\n"
            "  \"migratedFrom\": {\n"
            "    \"a\": 2,\n"
            "    \"z\": 1\n"
            "  },\n"
            "  \"fingerprintV1\": \"fp\",\n"
            "  \"wsAuthToken\": \"tok\",\n"
            "  \"alpha\": {},\n"
            "  \"dup\": 2.5,\n"
            "  \"zeta\": [\n"
            "    1,\n"
            "    {\n"
            "      \"a\": \"x\\u0001\",\n"
            "      \"b\": 2\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // The encoding reads back to the same bytes.
  auto again = ConfigDocument::from_json(encode(*doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(encode(*again), encode(*doc));
}

// One row of the error table. The name becomes part of the test's name, so it must be unique and
// use only letters, digits and underscores.
struct LoadCase {
  std::string name;
  std::string text;
  std::string error;
};
// GoogleTest finds this by argument type and prints just the name, not the text, which can hold
// raw bytes such as a byte order mark.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class ConfigLoadErrors : public testing::TestWithParam<LoadCase> {};

TEST_P(ConfigLoadErrors, AnswerTheirText) {
  auto doc = ConfigDocument::from_json(GetParam().text);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().display(), GetParam().error);
}

// Columns count from 1, and an unexpected end is reported one past the last character: the second
// line of open_object has 8 characters, so column 9. A form feed is not JSON whitespace and fails
// at once. 4294967296 is one more than 32 unsigned bits can hold. In device_before_fingerprint
// both fields are wrong and fingerprintV1 comes first in the text, yet deviceId is reported, so
// the order of the checks decides.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLoadErrors,
    testing::Values(
        LoadCase{"empty", "", "config.json is empty"},
        LoadCase{"bom", "\xEF\xBB\xBF{}", "config.json starts with a UTF-8 byte order mark"},
        LoadCase{"array", "[]", "config.json root is not a JSON object"},
        LoadCase{"string", "\"x\"", "config.json root is not a JSON object"},
        LoadCase{"open_object", "{\n  \"a\": 1", "config.json is not valid JSON (unexpected end of input) at line 2, column 9"},
        LoadCase{"form_feed", "\f{}", "config.json is not valid JSON (syntax error) at line 1, column 1"},
        LoadCase{"too_deep", "{\"a\":" + nested_arrays(127) + "}",
                 "config.json is not valid JSON (syntax error) at line 1, column 132"},
        LoadCase{"schema_float", R"({"schemaVersion": 1.0})",
                 "config.json field `schemaVersion` has the wrong type (expected a non-negative integer)"},
        LoadCase{"schema_negative", R"({"schemaVersion": -1})",
                 "config.json field `schemaVersion` has the wrong type (expected a non-negative integer)"},
        LoadCase{"schema_wide", R"({"schemaVersion": 4294967296})",
                 "config.json field `schemaVersion` has the wrong type (expected a non-negative integer)"},
        LoadCase{"schema_text", R"({"schemaVersion": "1"})",
                 "config.json field `schemaVersion` has the wrong type (expected a non-negative integer)"},
        LoadCase{"schema_null", R"({"schemaVersion": null})",
                 "config.json field `schemaVersion` has the wrong type (expected a non-negative integer)"},
        LoadCase{"device_null", R"({"deviceId": null})",
                 "config.json field `deviceId` has the wrong type (expected a string)"},
        LoadCase{"device_before_fingerprint", R"({"fingerprintV1": 1, "deviceId": 2})",
                 "config.json field `deviceId` has the wrong type (expected a string)"},
        LoadCase{"migrated_array", R"({"migratedFrom": []})",
                 "config.json field `migratedFrom` has the wrong type (expected an object)"},
        LoadCase{"token_number", R"({"wsAuthToken": 5})",
                 "config.json field `wsAuthToken` has the wrong type (expected a string)"}),
    [](const auto& info) { return info.param.name; });

TEST(ConfigDocument, NestingOf127LevelsReads) {
  // The outer object is one level, so 126 arrays make 127. The too_deep row has one array more and
  // fails at its last opening bracket: 5 characters before the arrays plus 127 brackets is column
  // 132.
  EXPECT_TRUE(ConfigDocument::from_json("{\"a\":" + nested_arrays(126) + "}"));
}

TEST(ConfigDocument, LenientKeysOfAnotherTypeAreDroppedAndNotWrittenBack) {
  auto doc = ConfigDocument::from_json(std::string_view(R"({"autoStart": "yes", "theme": null, "setupProgress": 3})"));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->auto_start);
  EXPECT_FALSE(doc->theme);
  EXPECT_FALSE(doc->setup_progress);
  // The dropped values must not come back as unknown keys, so only the schema version is written.
  EXPECT_EQ(encode(*doc), "{\n  \"schemaVersion\": 1\n}\n");
}

TEST(ConfigDocument, SttReadinessMigration) {
  auto doc = ConfigDocument::from_json(
      std::string_view(R"({"setupProgress": {"deepgramKeyConfigured": true, "sttConfigured": true, "x": 1}})"));
  ASSERT_TRUE(doc);
  doc->migrate_stt_readiness();
  // The migration removes deepgramKeyConfigured, sets sttConfigured back to false and leaves the
  // unrelated "x" alone.
  EXPECT_EQ(json::Value(*doc->setup_progress),
            json::Value(json::Object({{"sttConfigured", json::Value(false)}, {"x", json::Value(1)}})));
  EXPECT_EQ(doc->setup_progress_stt_readiness_v2, true);
  // Stands for a readiness set again after the migration. The flag from the first run has to stop
  // the second one from clearing it.
  doc->setup_progress->insert_or_assign("sttConfigured", json::Value(true));
  doc->migrate_stt_readiness();  // a second run changes nothing
  EXPECT_EQ(*doc->setup_progress->find("sttConfigured"), json::Value(true));

  ConfigDocument bare;
  // Without any setup progress the flag is still set, but no empty setupProgress object is
  // created.
  bare.migrate_stt_readiness();
  EXPECT_FALSE(bare.setup_progress);
  EXPECT_EQ(bare.setup_progress_stt_readiness_v2, true);
}

TEST(ConfigDocument, FirstSubtitleFallsBackToTheJoinedMeeting) {
  struct Case {
    const char* text;
    bool reached;
  };
  // The fallback applies only when firstSubtitle is absent: an explicit false wins over meetJoined
  // being true. The number 1 does not count as true.
  for (const Case& c : {Case{R"({})", false}, Case{R"({"setupProgress": {"firstSubtitle": false, "meetJoined": true}})", false},
                        Case{R"({"setupProgress": {"meetJoined": true}})", true},
                        Case{R"({"setupProgress": {"firstSubtitle": true}})", true},
                        Case{R"({"setupProgress": {"meetJoined": 1}})", false}}) {
    auto doc = ConfigDocument::from_json(std::string_view(c.text));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->first_subtitle_reached(), c.reached) << c.text;
  }
}

TEST(ConfigDocument, HoldsConfigOnlyForSignsOfUse) {
  struct Case {
    const char* text;
    bool holds;
  };
  // Settings, setup progress and unknown keys do not count as use, even together. For migratedFrom
  // its presence is enough, so an empty object counts.
  for (const Case& c : {Case{R"({"autoStart": true, "setupProgress": {"meetJoined": true}, "other": 1})", false},
                        Case{R"({"wsAuthToken": "t"})", true}, Case{R"({"migratedFrom": {}})", true},
                        Case{R"({"fingerprintV1": "f"})", true}, Case{R"({"wsAuthTokenEnc": "e"})", true}}) {
    auto doc = ConfigDocument::from_json(std::string_view(c.text));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->holds_config(), c.holds) << c.text;
  }
}

TEST(ConfigDocument, PlaintextSecretsDifferIsOneSided) {
  auto with = [](const char* token) {
    ConfigDocument d;
    // A null pointer leaves the token unset, which is a different state from an empty token.
    if (token != nullptr) d.plaintext.ws_auth_token.emplace(std::string_view(token));
    return d;
  };
  // Asks whether the first document has a secret that the second lacks or holds differently, so
  // the order of the arguments matters: "a" against none is true, none against "a" is false.
  EXPECT_TRUE(ConfigDocument::plaintext_secrets_differ(with("a"), with(nullptr)));
  EXPECT_FALSE(ConfigDocument::plaintext_secrets_differ(with(nullptr), with("a")));
  EXPECT_TRUE(ConfigDocument::plaintext_secrets_differ(with("a"), with("b")));
  EXPECT_FALSE(ConfigDocument::plaintext_secrets_differ(with("a"), with("a")));
}

TEST(ConfigDocument, CloneClearsTheProofAndCheckedUiLangDropsUnknownCodes) {
  ConfigDocument doc;
  doc.plaintext.ws_auth_token.emplace(std::string_view("secret"));
  doc.plaintext.fallback_proof = true;
  doc.ui_lang = "xx";
  ConfigDocument copy = doc.clone();
  // The token is carried over to the clone but the proof is not, so a copy does not inherit it.
  EXPECT_FALSE(copy.plaintext.fallback_proof);
  EXPECT_EQ(copy.plaintext.ws_auth_token->view(), "secret");

  // Created before the call, so that the debug line it writes is captured.
  vq_test::LogCapture logs;
  EXPECT_EQ(copy.checked_ui_lang([](std::string_view code) { return code == "de"; }), std::nullopt);
  EXPECT_FALSE(copy.ui_lang);
  // The code was dropped from the clone alone; the original keeps its own value.
  EXPECT_EQ(doc.ui_lang, "xx");
  EXPECT_TRUE(logs.contains("DEBUG desktop_core::store::config: stored uiLang is not a known language; dropped"));
  doc.ui_lang = "de";
  EXPECT_EQ(doc.checked_ui_lang([](std::string_view code) { return code == "de"; }), "de");
}

}  // namespace
