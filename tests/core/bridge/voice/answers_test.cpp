// The checks of the voice answers: the ticket, the catalogue and the error code, each a table of answers.

#include "core/bridge/voice/answers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace voice = desktop_core::bridge::voice;
namespace frames = desktop_core::bridge::frames;

// The ticket goes between quotes without escaping, and the two instants go in as raw JSON. A row
// can therefore pass an escape sequence, 2.0, or a quoted "2".
std::string ticket_body(std::string_view ticket, std::string_view ticket_at = "1", std::string_view session_at = "1") {
  return R"({"ticket":")" + std::string(ticket) + R"(","ticketExpiresAt":)" + std::string(ticket_at) +
         R"(,"sessionExpiresAt":)" + std::string(session_at) + "}";
}

// Repeats a whole piece, not a single char, so that a two-byte UTF-8 character can be repeated
// intact.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The ticket's length is counted in characters, not bytes: 2048 two-byte characters make 4096
// bytes and are taken, one more is refused. Rows that put a member in front cut the opening brace
// off ticket_body with substr(1) and supply their own. In the raw literal, \n stays a backslash
// and an n, so it is a JSON escape and not a line break.
TEST(VoiceAnswers, TicketAnswers) {
  const struct {
    const char* name;
    std::string body;
    bool taken;
    // Matches the default instant of ticket_body, so only rows that are taken with another instant
    // set it.
    std::uint64_t ticket_at = 1;
  } rows[] = {
      {"one character, both instants 1", ticket_body("t"), true},
      {"after a byte order mark and white space", "\xEF\xBB\xBF \t\r\n" + ticket_body("t"), true},
      {"the same values as an array", R"(["t",1,1])", false},
      {"an escape in the ticket", ticket_body("a\\u0041"), false},
      {"an escape in a skipped member", R"({"x":"\n",)" + ticket_body("t").substr(1), false},
      {"2048 two-byte characters", ticket_body(repeat("\xC3\xA9", 2048)), true},
      {"2049 two-byte characters", ticket_body(repeat("\xC3\xA9", 2049)), false},
      {"an empty ticket", ticket_body(""), false},
      {"instant 0", ticket_body("t", "0"), false},
      {"instant -5", ticket_body("t", "-5"), false},
      {"instant 2^53 - 1", ticket_body("t", "9007199254740991"), true, 9007199254740991u},
      {"instant 2^53", ticket_body("t", "9007199254740992"), false},
      {"instant 2.0", ticket_body("t", "2.0"), true, 2},
      {"instant 2.5", ticket_body("t", "2.5"), false},
      {"an instant as a string", ticket_body("t", "\"2\""), false},
      {"the ticket named twice", R"({"ticket":"u",)" + ticket_body("t").substr(1), false},
      {"a form feed before the object", "\f" + ticket_body("t"), false},
      {"text after the object", ticket_body("t") + " x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto ticket = voice::check_ticket(row.body);
    // A wrong verdict ends the whole test here, which keeps the checks below from reading a ticket
    // that is not there. Rows refused as expected move on to the next row.
    ASSERT_EQ(ticket.has_value(), row.taken);
    if (!ticket) continue;
    EXPECT_EQ(ticket->ticket.capacity(), ticket->ticket.size()) << "a buffer of exactly its length";
    EXPECT_EQ(ticket->ticket_expires_at, row.ticket_at);
    EXPECT_EQ(ticket->session_expires_at, 1u);
  }
}

// `language` and `is_default` are raw JSON and bring their own quotes, which lets a row pass the
// number 7 or the text "true". `name` and `gender` are quoted here.
std::string voice_json(std::string_view language, std::string_view name = "n", std::string_view gender = "female",
                       std::string_view is_default = "true") {
  return R"({"id":"studio:en-abcd","vendor":"v","name":")" + std::string(name) + R"(","gender":")" +
         std::string(gender) + R"(","language":)" + std::string(language) + R"(,"default":)" +
         std::string(is_default) + "}";
}

// `access` is raw JSON with its own quotes. `extra` follows the voices array directly, so it has
// to begin with a comma.
std::string catalog_json(const std::vector<std::string>& voices, std::string_view access = "\"available\"",
                         std::string_view extra = "") {
  std::string list;
  for (const std::string& v : voices) list += (list.empty() ? "" : ",") + v;
  return R"({"access":)" + std::string(access) + R"(,"voices":[)" + list + "]" + std::string(extra) + "}";
}

std::vector<std::string> voices_of(int count, std::string_view language) {
  return std::vector<std::string>(count, voice_json("\"" + std::string(language) + "\""));
}

// A voice in a language that is not accepted is dropped and the rest stay, but a malformed voice
// refuses the whole catalogue. The limit of 200 applies to the voices kept: 250 with 60 dropped
// leave 190 and pass, while 201 accepted ones are refused.
TEST(VoiceAnswers, CatalogueAnswers) {
  // 250 voices, every fourth of the first 240 in "xx": 60 dropped, 190 kept in their order.
  std::vector<std::string> mixed;
  for (int i = 0; i < 250; ++i) {
    const bool dropped = i < 240 && i % 4 == 0;
    // Kept voices alternate between "de" and "en" and carry their index in the name, v1 to v249,
    // which the order check at the end reads back.
    mixed.push_back(dropped ? voice_json("\"xx\"") : voice_json(i % 2 ? "\"de\"" : "\"en\"", "v" + std::to_string(i)));
  }
  const struct {
    const char* name;
    std::string body;
    // Zero and none differ: 0 is a catalogue that was taken with an empty list, as for "EN" alone
    // it would be after the drop.
    std::optional<std::size_t> voices;  // none: refused
    // An unrecognised value such as "ON" leaves the speedup unknown and does not refuse the
    // catalogue.
    frames::TtsSpeedup speedup = frames::TtsSpeedup::unknown;
  } rows[] = {
      {"no voices", catalog_json({}), 0},
      {"250 with 60 in xx", catalog_json(mixed), 190},
      {"200 voices", catalog_json(voices_of(200, "en")), 200},
      {"201 voices", catalog_json(voices_of(201, "en")), std::nullopt},
      {"EN dropped", catalog_json({voice_json("\"EN\""), voice_json("\"en\"")}), 1},
      {"a number as the language", catalog_json({voice_json("7")}), std::nullopt},
      {"no language", catalog_json({R"({"id":"studio:en-abcd","vendor":"v","name":"n","gender":"male","default":true})"}),
       std::nullopt},
      {"a voice that is not an object", catalog_json({"3"}), std::nullopt},
      {"a 64-character name", catalog_json({voice_json("\"en\"", std::string(64, 'n'))}), 1},
      {"a 65-character name", catalog_json({voice_json("\"en\"", std::string(65, 'n'))}), std::nullopt},
      {"another gender", catalog_json({voice_json("\"en\"", "n", "other")}), std::nullopt},
      {"default as the text true", catalog_json({voice_json("\"en\"", "n", "male", "\"true\"")}), std::nullopt},
      {"access Available", catalog_json({}, "\"Available\""), std::nullopt},
      {"access unavailable", catalog_json({}, "\"unavailable\""), 0},
      {"access twice keeps the last", R"({"access":"x",)" + catalog_json({}).substr(1), 0},
      {"ttsSpeedup ON", catalog_json({}, "\"available\"", R"(,"ttsSpeedup":"ON")"), 0},
      {"ttsSpeedup off", catalog_json({}, "\"available\"", R"(,"ttsSpeedup":"off")"), 0, frames::TtsSpeedup::off},
      {"voices not an array", R"({"access":"available","voices":{}})", std::nullopt},
      {"an array", "[]", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = voice::parse_json_answer(row.body);
    // Even the refused rows are valid JSON, "[]" included, so a refusal below comes from
    // check_catalog and not from the parser.
    ASSERT_TRUE(parsed.has_value());
    const auto catalog = voice::check_catalog(*parsed);
    ASSERT_EQ(catalog.has_value(), row.voices.has_value());
    if (!catalog) continue;
    EXPECT_EQ(catalog->voices.size(), *row.voices);
    EXPECT_EQ(catalog->tts_speedup, row.speedup);
  }
  // Reads both results without a check because the same catalogue is a row of the table above,
  // where a refusal would already have ended the test.
  const auto kept = voice::check_catalog(*voice::parse_json_answer(catalog_json(mixed)));
  std::vector<std::string> names;
  for (const auto& v : kept->voices) names.push_back(v.name);
  EXPECT_EQ(names.front(), "v1");
  EXPECT_EQ(names.back(), "v249");
  // Compares the numbers and not the text, since as text v10 would sort before v2.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
  }));
}

// A leading byte order mark and outer white space are skipped, and the stray byte FF becomes
// U+FFFD, which is EF BF BD in UTF-8. A string or an array is as good as an object at this stage,
// but a second value or an empty text is refused.
TEST(VoiceAnswers, JsonAnswersReplaceBrokenUtf8AndTakeAnyValue) {
  const auto parsed = voice::parse_json_answer("\xEF\xBB\xBF \"a\xFF\" ");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed->if_string(), "a\xEF\xBF\xBD");
  EXPECT_TRUE(voice::parse_json_answer("[1]").has_value());
  EXPECT_FALSE(voice::parse_json_answer("{} {}").has_value());
  EXPECT_FALSE(voice::parse_json_answer("").has_value());
}

// A code starts with a lower-case letter, goes on with lower-case letters, digits or underscores,
// and has at most 64 bytes: "a" with 63 nines passes, with 64 it does not. A body that breaks the
// rule, or is not JSON, gives no code.
TEST(VoiceAnswers, ErrorCodes) {
  const auto body = [](std::string_view code) { return R"({"error":")" + std::string(code) + "\"}"; };
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> code;
  } rows[] = {
      {"lower case and underscores", body("quota_exceeded"), "quota_exceeded"},
      {"64 bytes", body("a" + std::string(63, '9')), "a" + std::string(63, '9')},
      {"65 bytes", body("a" + std::string(64, '9')), std::nullopt},
      {"a leading digit", body("1abc"), std::nullopt},
      {"a leading underscore", body("_abc"), std::nullopt},
      {"an upper-case letter", body("quota_Exceeded"), std::nullopt},
      {"a hyphen", body("quota-exceeded"), std::nullopt},
      {"not JSON", "quota_exceeded", std::nullopt},
      {"not a string", R"({"error":5})", std::nullopt},
      {"empty", body(""), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(voice::read_error_code(row.body), row.code);
  }
}

}  // namespace
