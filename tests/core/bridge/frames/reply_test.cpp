/*
 * Pins the exact bytes, sizes and refusals of the encoders that turn bridge replies into JSON
 * payloads, and checks the relay values and the byte sinks beside them. One table pairs deferred
 * encoder calls with the payload or the NoFrame code they must give, and a single loop runs it.
 * The budget test first measures a frame with empty text and derives from it how much text still
 * fits, so a limit is probed at the last size that passes and the first that fails. The sink test
 * depends on the order of its calls, because a refused write must leave room for a later one.
 */
#include "core/bridge/frames/reply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/json/writer.hpp"
#include "tests/support/case_names.hpp"

namespace desktop_core::bridge::frames {
namespace {

using ipc::wire::Header;

// Copies the payload out of its SecretBytes, so that gtest can compare it with a plain string and
// print both when they differ.
std::string bytes_of(const util::secret::SecretBytes& payload) { return std::string(payload.view()); }

// One encoder call with its required result. The call is stored and not run while the table is
// built, so it happens in the loop under the row's own trace and a failure names its row. Lambdas
// that capture by reference rely on the test's locals, so the rows must not outlive them.
struct Row {
  std::string label;
  std::function<ReplyPayload()> encode;
  // Holds either the whole payload or the refusal code; the loop picks its checks by which of the
  // two is set.
  std::expected<std::string, NoFrame> want;
};

// Whole payloads are compared, so member order, spacing and escaping are all fixed here. The
// encoders that take an id refuse an empty one, and an empty token or empty audio is refused as
// well. The catalog leaves ttsSpeedup out when it is unknown, where on and off are written.
TEST(ReplyEncoders, ExactPayloadBytes) {
  const auto refused = std::unexpected(NoFrame::refused);
  const CatalogVoiceView voice{"studio:en-abcd", "v", "n", VoiceGender::female, "en", true};
  // The name is U+00E9 as two UTF-8 bytes, which must come out unescaped; gender and default
  // differ from the first voice, so both spellings of each are covered.
  const CatalogVoiceView second{"studio:de-x1-2", "w", "\xC3\xA9", VoiceGender::male, "de", false};
  const std::vector<CatalogVoiceView> two = {voice, second};
  // The name b comes twice and before a. The reply must hold one member per name, with the last
  // value and in sorted order: {"a":"2","b":"3"}.
  const std::vector<Header> repeated = {{"b", "1"}, {"a", "2"}, {"b", "3"}};
  // The first header is acceptable alone; the second name makes the encoder refuse the whole reply
  // instead of leaving that header out.
  const std::vector<Header> proto = {{"a", "1"}, {"__proto__", "2"}};
  // A lone 0xE9 starts a three-byte UTF-8 sequence that never continues, so the text cannot be
  // valid UTF-8.
  const std::vector<Header> latin1 = {{"x-name", "caf\xE9"}};
  // A byte array, not a string literal, so there is no trailing zero to encode. Three bytes give
  // QUJD, the first two give QUI= and the first one gives QQ==.
  const std::uint8_t abc_bytes[] = {'A', 'B', 'C'};
  const std::span<const std::uint8_t> abc(abc_bytes);
  // Chosen to reach the last two symbols of the Base64 alphabet: the 24 bits split into 62, 63, 60
  // and 0, which are written +/8A. The URL-safe alphabet would give - and _ instead.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0x00};
  // Doubles are written so that they still read as doubles: 5.0 keeps its fraction, 1e16 and
  // 1.5e-7 use an exponent, and infinity and NaN are refused because JSON has no form for them.
  // Whole numbers are tested around 9007199254740991, which is 2^53 - 1, the largest integer up to
  // which a double holds all integers apart. As a status, that value's negative passes, while
  // 9007199254740992 and its negative are refused.
  const Row rows[] = {
      {"id reply", [] { return encode_id_reply("tts-token-response", "a", false, "http_404"); },
       R"({"type":"tts-token-response","id":"a","ok":false,"error":"http_404"})"},
      {"id reply escapes", [] { return encode_id_reply("x\"", "a\\", true, "\x01\n/\x7F\xC3\xA9"); },
       "{\"type\":\"x\\\"\",\"id\":\"a\\\\\",\"ok\":true,\"error\":\"\\u0001\\n/\x7F\xC3\xA9\"}"},
      {"id reply empty id", [] { return encode_id_reply("tts-token-response", "", false, "network"); }, refused},
      {"tts token", [] { return encode_tts_token_response("a", "tok", 1700000003000.0); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"tok","expiresAt":1700000003000.0})"},
      {"tts 5.0", [] { return encode_tts_token_response("a", "t", 5.0); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"t","expiresAt":5.0})"},
      {"tts 0.25", [] { return encode_tts_token_response("a", "t", 0.25); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"t","expiresAt":0.25})"},
      {"tts 1e16", [] { return encode_tts_token_response("a", "t", 1e16); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"t","expiresAt":1e16})"},
      {"tts 1.5e-7", [] { return encode_tts_token_response("a", "t", 1.5e-7); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"t","expiresAt":1.5e-7})"},
      {"tts 0.0", [] { return encode_tts_token_response("a", "t", 0.0); },
       R"({"type":"tts-token-response","id":"a","ok":true,"accessToken":"t","expiresAt":0.0})"},
      {"tts infinite",
       [] { return encode_tts_token_response("a", "t", std::numeric_limits<double>::infinity()); }, refused},
      {"tts nan", [] { return encode_tts_token_response("a", "t", std::numeric_limits<double>::quiet_NaN()); },
       refused},
      {"tts empty token", [] { return encode_tts_token_response("a", "", 1.0); }, refused},
      {"tts empty id", [] { return encode_tts_token_response("", "t", 1.0); }, refused},
      {"ticket", [] { return encode_voice_ticket_response("v", "t", 1, 9007199254740991); },
       R"({"type":"voice-ticket-response","id":"v","ok":true,"ticket":"t","ticketExpiresAt":1,)"
       R"("sessionExpiresAt":9007199254740991})"},
      {"ticket empty id", [] { return encode_voice_ticket_response("", "t", 1, 1); }, refused},
      {"catalog",
       [&] { return encode_voice_catalog_response("c", CatalogView{CatalogAccess::available, two, TtsSpeedup::on}); },
       R"({"type":"voice-catalog-response","id":"c","ok":true,"catalog":{"access":"available","voices":[)"
       R"({"id":"studio:en-abcd","vendor":"v","name":"n","gender":"female","language":"en","default":true},)"
       "{\"id\":\"studio:de-x1-2\",\"vendor\":\"w\",\"name\":\"\xC3\xA9\",\"gender\":\"male\",\"language\":\"de\","
       R"("default":false}],"ttsSpeedup":"on"}})"},
      {"catalog empty",
       [] { return encode_voice_catalog_response("c", CatalogView{CatalogAccess::unavailable, {}, TtsSpeedup::unknown}); },
       R"({"type":"voice-catalog-response","id":"c","ok":true,"catalog":{"access":"unavailable","voices":[]}})"},
      {"catalog off",
       [] { return encode_voice_catalog_response("c", CatalogView{CatalogAccess::available, {}, TtsSpeedup::off}); },
       R"({"type":"voice-catalog-response","id":"c","ok":true,"catalog":{"access":"available","voices":[],)"
       R"("ttsSpeedup":"off"}})"},
      {"catalog empty id", [] { return encode_voice_catalog_response("", CatalogView{}); }, refused},
      {"preview", [] { return encode_voice_preview_response("p", "QUJD"); },
       R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"QUJD"})"},
      {"preview empty audio", [] { return encode_voice_preview_response("p", ""); }, refused},
      {"preview empty id", [] { return encode_voice_preview_response("", "QUJD"); }, refused},
      // The audio's bytes, their Base64 made inside the payload: each padding.
      {"preview audio", [&] { return encode_voice_preview_audio("p", abc); },
       R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"QUJD"})"},
      {"preview audio one pad", [&] { return encode_voice_preview_audio("p", abc.first(2)); },
       R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"QUI="})"},
      {"preview audio two pads", [&] { return encode_voice_preview_audio("p", abc.first(1)); },
       R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"QQ=="})"},
      {"preview audio high bytes", [&] { return encode_voice_preview_audio("p", high); },
       R"({"type":"voice-preview-response","id":"p","ok":true,"audioBase64":"+/8A"})"},
      {"preview audio empty", [&] { return encode_voice_preview_audio("p", abc.first(0)); }, refused},
      {"preview audio empty id", [&] { return encode_voice_preview_audio("", abc); }, refused},
      {"headers", [&] { return encode_translate_fetch_headers("f", 200, repeated); },
       R"({"type":"translate-fetch-headers","id":"f","status":200,"headers":{"a":"2","b":"3"}})"},
      {"headers none", [] { return encode_translate_fetch_headers("f", -9007199254740991, {}); },
       R"({"type":"translate-fetch-headers","id":"f","status":-9007199254740991,"headers":{}})"},
      {"headers big status", [] { return encode_translate_fetch_headers("f", 9007199254740992, {}); }, refused},
      {"headers low status", [] { return encode_translate_fetch_headers("f", -9007199254740992, {}); }, refused},
      {"headers proto", [&] { return encode_translate_fetch_headers("f", 200, proto); }, refused},
      // A value that is not UTF-8 would be invalid JSON on the link.
      {"headers latin-1", [&] { return encode_translate_fetch_headers("f", 200, latin1); }, refused},
      {"headers empty id", [] { return encode_translate_fetch_headers("", 200, {}); }, refused},
      {"chunk", [] { return encode_translate_fetch_chunk("f", "QUJD"); },
       R"({"type":"translate-fetch-chunk","id":"f","chunk":"QUJD"})"},
      {"chunk empty id", [] { return encode_translate_fetch_chunk("", "QUJD"); }, refused},
      {"chunk of bytes", [&] { return encode_translate_fetch_chunk_of("f", high); },
       R"({"type":"translate-fetch-chunk","id":"f","chunk":"+/8A"})"},
      {"chunk of bytes empty id", [&] { return encode_translate_fetch_chunk_of("", abc); }, refused},
      {"end", [] { return encode_translate_fetch_end("f"); }, R"({"type":"translate-fetch-end","id":"f"})"},
      {"end empty id", [] { return encode_translate_fetch_end(""); }, refused},
      {"error", [] { return encode_translate_fetch_error("f", "Invalid URL"); },
       R"({"type":"translate-fetch-error","id":"f","error":"Invalid URL"})"},
      {"error empty id", [] { return encode_translate_fetch_error("", "upstream_error"); }, refused},
      {"error not utf-8", [] { return encode_translate_fetch_error("f", "\xC3"); }, refused},
      {"bridge ready", [] { return encode_translate_fetch_bridge_ready(); },
       R"({"type":"translate-fetch-bridge-ready"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const ReplyPayload got = row.encode();
    // A row that wants a refusal ends here, since reading the value of a refused reply would be
    // undefined.
    if (!row.want) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), row.want.error());
      continue;
    }
    // The message is built only when the assertion fails, so error() is not called on a reply that
    // holds a value.
    ASSERT_TRUE(got.has_value()) << display(got.error());
    EXPECT_EQ(bytes_of(*got), *row.want);
    // Equal capacity and size show that the buffer has no spare room behind the payload.
    EXPECT_EQ(got->capacity(), got->size()) << "the buffer holds exactly the payload";
  }
}

// The budgets count every byte, the braces included: a payload of exactly the budget is encoded, one byte more is
// not, and nothing is allocated for it.
TEST(ReplyEncoders, BudgetsAreExactToTheByte) {
  // With an empty error text the payload is pure frame:
  // {"type":"t","id":"a","ok":false,"error":""} is 43 bytes, quotes and braces included.
  const std::size_t reply_frame = encode_id_reply("t", "a", false, "").value().size();
  // The letter e needs no escape and so costs one byte, which makes the length of the text the
  // exact remainder of the budget.
  const std::string fills_reply(kReplyBudget - reply_frame, 'e');
  const ReplyPayload at_budget = encode_id_reply("t", "a", false, fills_reply);
  ASSERT_TRUE(at_budget.has_value());
  // The literal pins the budget itself. The other sizes are derived from the constant and would
  // follow it if it changed.
  EXPECT_EQ(at_budget->size(), 8388603u);
  EXPECT_EQ(encode_id_reply("t", "a", false, fills_reply + "e").error(), NoFrame::over_budget);

  // An empty chunk is accepted, unlike empty preview audio, so it can serve to measure the frame,
  // here 52 bytes.
  const std::size_t chunk_frame = encode_translate_fetch_chunk("f", "").value().size();
  const std::string fills_chunk(kStreamBudget - chunk_frame, 'Q');
  EXPECT_EQ(encode_translate_fetch_chunk("f", fills_chunk).value().size(), 1048567u);
  EXPECT_EQ(encode_translate_fetch_chunk("f", fills_chunk + "Q").error(), NoFrame::over_budget);
  // Bytes whose Base64 is the most whole groups of four that fit, then bytes that need one group more.
  const std::size_t chunk_room = kStreamBudget - chunk_frame;
  // The room is 1048567 - 52 = 1048515 characters, which holds 262128 whole groups and leaves 3
  // over. Those groups carry 786384 bytes, and the payload ends 3 bytes under the budget.
  const std::vector<std::uint8_t> fills_bytes(chunk_room / 4 * 3, 0);
  EXPECT_EQ(encode_translate_fetch_chunk_of("f", fills_bytes).value().size(), chunk_frame + chunk_room / 4 * 4);
  // One more byte opens another group of four characters, padding included. The payload would be
  // 1048568 bytes, a single byte over the budget, so the size must be worked out from the padded
  // length.
  const std::vector<std::uint8_t> one_group_more(fills_bytes.size() + 1, 0);
  EXPECT_EQ(encode_translate_fetch_chunk_of("f", one_group_more).error(), NoFrame::over_budget);

  // A text of n bytes below 0x20 without a short escape costs 6n + 2.
  const std::size_t error_frame = encode_translate_fetch_error("f", "").value().size();
  EXPECT_EQ(encode_translate_fetch_error("f", std::string(1000, '\x1f')).value().size(), error_frame + 6000);

  // The longest audio text allowed. This limit is separate from the byte budgets, and passing it
  // answers refused where passing a budget answers over_budget.
  const std::string audio(kMaxAudioBase64Chars, 'A');
  EXPECT_EQ(encode_voice_preview_response("p", audio).value().size(),
            encode_voice_preview_response("p", "A").value().size() + kMaxAudioBase64Chars - 1);
  EXPECT_EQ(encode_voice_preview_response("p", audio + "A").error(), NoFrame::refused);
  // 1125000 bytes are 1500000 characters of Base64; one byte more is four characters more.
  const std::vector<std::uint8_t> most(kMaxAudioBase64Chars / 4 * 3, 0);
  // Both encoders must reach the same size at the limit, whether the Base64 is handed in or made
  // from the bytes.
  EXPECT_EQ(encode_voice_preview_audio("p", most).value().size(), encode_voice_preview_response("p", audio).value().size());
  EXPECT_EQ(encode_voice_preview_audio("p", std::vector<std::uint8_t>(most.size() + 1)).error(), NoFrame::refused);
}

// These functions give JSON values, not finished payloads, and the compact writer puts their
// members in byte order: channel or code, then reqId, then type. The encoders above write type
// first instead, so the two outputs are not interchangeable byte for byte.
TEST(ReplyEncoders, RelayValuesHoldTheirMembersInByteOrder) {
  EXPECT_EQ(json::to_compact(relay_open_grant_value("r1", 1)).value(),
            R"({"channel":1,"reqId":"r1","type":"relay-open-grant"})");
  // The largest 32-bit unsigned channel must come out as a positive whole number.
  EXPECT_EQ(json::to_compact(relay_open_grant_value("r2", 4294967295u)).value(),
            R"({"channel":4294967295,"reqId":"r2","type":"relay-open-grant"})");
  EXPECT_EQ(json::to_compact(relay_open_error_value("r1", OpenErrorCode::relay_unavailable)).value(),
            R"({"code":"relay_unavailable","reqId":"r1","type":"relay-open-error"})");
  EXPECT_EQ(json::to_compact(relay_open_error_value("r1", OpenErrorCode::stt_not_configured)).value(),
            R"({"code":"stt_not_configured","reqId":"r1","type":"relay-open-error"})");
  EXPECT_EQ(json::to_compact(relay_bridge_ready_value()).value(), R"({"type":"relay-bridge-ready"})");
}

// A write that does not fit must have no effect at all: no part of it is kept, and the count stays
// the same.
TEST(ReplySinks, RefusedWritesLeaveTheSinkAsItWas) {
  BudgetWriter budget(4);
  // The count is 1 before anything is added, so a budget of 4 has room for three more bytes and
  // "abc" fills it.
  EXPECT_EQ(budget.count(), 1u);
  EXPECT_TRUE(budget.add("abc").has_value());
  EXPECT_EQ(budget.add("d").error(), BudgetError::over_budget);
  // An empty write succeeds even on a full writer, and the count read next shows that neither it
  // nor the refused "d" was counted.
  EXPECT_TRUE(budget.add("").has_value());
  EXPECT_EQ(budget.count(), 4u);
  EXPECT_EQ(display(BudgetError::over_budget), "bridge response over budget");
  BudgetWriter none(0);
  EXPECT_TRUE(none.add("").has_value());
  EXPECT_FALSE(none.write("x"));

  SecretBuffer buffer(3);
  EXPECT_TRUE(buffer.append("ab").has_value());
  // Two of three bytes are used, so "cd" does not fit. Had its first byte been kept, the later
  // append of "c" would find no room and the final text could not be "abc".
  EXPECT_EQ(buffer.append("cd").error(), secret_buffer::SecretBufferError::capacity_exceeded);
  EXPECT_TRUE(buffer.append("").has_value());
  EXPECT_TRUE(buffer.append("c").has_value());
  // write reports a refusal as a plain false, where append gives an error code.
  EXPECT_FALSE(buffer.write("x"));
  // take is called on an rvalue, so the buffer is given up here and must not be used afterwards.
  const util::secret::SecretBytes taken = std::move(buffer).take();
  EXPECT_EQ(taken.view(), "abc");
  EXPECT_EQ(taken.capacity(), 3u);

  // Unlike the budget writer, this counter starts at zero: "hello" and an empty text give 5.
  ByteCounter counter;
  EXPECT_TRUE(counter.add("hello").has_value());
  EXPECT_TRUE(counter.add("").has_value());
  EXPECT_EQ(counter.count(), 5u);
  EXPECT_EQ(display(ByteCountError::overflow), "body size overflow");
}

}  // namespace
}  // namespace desktop_core::bridge::frames
