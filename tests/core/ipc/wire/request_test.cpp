/*
 * Checks the readers that turn a parsed worker message into a typed bridge request or into the
 * path of the first bad member. One table pairs JSON text with the wanted outcome; each row is
 * parsed, sent through read, which picks the reader by the message's type, and compared by which
 * alternative of Want it holds. Every row also goes through the separate relay reader, which must
 * agree with the full parser. The last tests cover where a language's text lives and the limits of
 * whole numbers.
 */
#include "core/ipc/wire/request.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

#include "core/i18n/languages.hpp"
#include "core/ipc/messages.hpp"
#include "core/json/reader.hpp"
#include "tests/support/case_names.hpp"

namespace desktop_core::json {
// GoogleTest finds PrintTo by argument-dependent lookup, so each overload has to stand in the
// namespace of the type it prints.
void PrintTo(const FieldPath& error, std::ostream* out) { *out << error.display(); }
}  // namespace desktop_core::json

namespace desktop_core::ipc::wire {

// Only the kind is printed: a failing body row would otherwise put 2,000,000 bytes into the test
// output.
void PrintTo(const BridgeRequest& request, std::ostream* out) { *out << request.kind(); }

namespace {

using json::FieldPath;

namespace messages = ipc::messages;

// A worker message the link's reader accepted; its values are the worker link's tests' concern.
struct Accepted {};
using Want = std::variant<BridgeRequest, FieldPath, Accepted>;

// The reader the link uses for a message: a worker message's own, else the bridge request parser.
Want read(const json::Value& message) {
  // Generic because the three worker readers yield different value types; what they read is
  // dropped, and only the error path is kept for comparison.
  const auto as_want = [](const auto& read) -> Want {
    if (read) return Accepted{};
    return read.error();
  };
  // A message that has no usable type matches none of the three constants, so it falls through to
  // the bridge parser, which reports the failure at type, or at the empty path for something that
  // is no object.
  const std::optional<std::string_view> type = messages::message_type(message);
  if (type == messages::kDesktopPresence) return as_want(messages::read_presence(message));
  if (type == messages::kWorkerHello) return as_want(messages::read_worker_hello(message));
  if (type == messages::kProbeResult) return as_want(messages::read_probe_result(message));
  auto request = parse_bridge_request(message);
  if (request) return std::move(*request);
  return request.error();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

FieldPath at(std::string path, std::string kind) { return FieldPath{std::move(path), std::move(kind)}; }

std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  out.reserve(text.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// The rest continues an object that is already valid, so it is either empty or starts with a
// comma. An empty rest gives the smallest accepted relay request.
std::string relay(std::string_view rest) {
  return R"({"type":"relay-open-request","reqId":"r1","sessionNonce":"n1","direction":"in")" + std::string(rest) + "}";
}
std::string fetch(std::string_view rest) {
  return R"({"type":"translate-fetch-request","id":"f","url":"https://a.example/x")" + std::string(rest) + "}";
}
// Both arguments go between quotes without escaping, so they must hold no quote or backslash. The
// id is fixed and valid, which leaves voiceId or language as the only thing that can fail.
std::string preview(std::string_view voice_id, std::string_view language = "en") {
  return R"({"type":"voice-preview-request","id":"p","voiceId":")" + std::string(voice_id) + R"(","language":")" +
         std::string(language) + R"("})";
}
std::string presence(std::string_view session) {
  return R"({"type":"desktop-presence","extensionDetected":true,"activeSessions":1,"connectionLost":false,)"
         R"("session":)" + std::string(session) + "}";
}
// The rest lands inside the session object, before the brace that closes it, so an empty text
// gives a complete session without voices.
std::string pair_with(std::string_view rest) {
  return presence(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":1)" + std::string(rest) +
                  "}");
}
// The candidates are the text of a JSON array, inserted as it stands, which lets a row pass a
// wrong element type such as the 7 in the third place.
std::string multi(std::string_view candidates, std::string_view kind = "meeting") {
  return presence(R"({"mode":"multi","kind":")" + std::string(kind) +
                  R"(","userLang":"de","startedAt":0,"candidateLangs":)" + std::string(candidates) + "}");
}
// The braces differ by branch: without outgoing a single one closes voices, with it one closes
// outgoing and one closes voices. Leaving outgoing out must fail at session.voices.outgoing, so
// the JSON itself has to stay well formed.
std::string voices(std::string_view incoming_reason, bool with_outgoing = true) {
  return pair_with(R"(,"voices":{"incoming":{"voice":"studio","reason":")" + std::string(incoming_reason) + R"("})" +
                   (with_outgoing ? R"(,"outgoing":{"voice":"standard","reason":""}})" : "}"));
}
std::string hello(std::string_view runtime, std::string_view version) {
  return R"({"type":"worker-hello","protocol":1,"runtime":")" + std::string(runtime) + R"(","version":")" +
         std::string(version) + R"("})";
}
std::string probe(std::string_view id) {
  return R"({"type":"probe-result","checks":[{"id":")" + std::string(id) + R"(","ok":true}]})";
}

// The alternative held by want picks the comparison: a request or an error is compared by value,
// while Accepted asks only that the reader took the message.
struct Row {
  std::string message;
  Want want;
};

TEST(BridgeRequestReader, EdgeCasesOfRequestsAndWorkerMessages) {
  // Names the error of a message whose kind could not be told; once the type is known, errors
  // carry that type instead.
  const std::string kChild(kChildBridge);
  const std::string astral = "\xF0\x9F\x98\x80";  // one character, two UTF-16 units
  // Each of the 65 checks is well formed by itself, so the refusal has to come from the count.
  const std::string probes65 = [] {
    std::string s = R"({"type":"probe-result","checks":[)";
    for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + R"({"id":"c","ok":true})";
    return s + "]}";
  }();
  // Limits are tested from both sides. The prefix studio:en- is ten bytes, so four letters after
  // it make the accepted 14 and sixty make 70, with one letter fewer or more refused. A version of
  // 3.0.2- plus 58 letters is 64 characters and passes; 59 letters fail. The body and the voice
  // reason are not measured in bytes: 1,000,000 two-byte letters are 2,000,000 bytes and still
  // pass, as do 64 such letters in a reason, where 65 fail. A candidate list takes four languages
  // but neither none nor five.
  const Row rows[] = {
      // The type: anything but one of the eight names fails at "type"; a message that is not an object at "".
      {R"({"type":"TTS-USAGE","chars":1})", at("type", kChild)},
      {R"({"type":"tts_usage","chars":1})", at("type", kChild)},
      {R"({"type":42,"chars":1})", at("type", kChild)},
      {R"({"chars":1})", at("type", kChild)},
      {R"({"type":"tts-usage-","chars":1})", at("type", kChild)},
      {R"(["tts-usage"])", at("", kChild)},
      {R"("tts-usage")", at("", kChild)},
      // The first failure wins, in each kind's order.
      {R"({"type":"relay-open-request"})", at("reqId", "relay-open-request")},
      {R"({"type":"relay-open-request","reqId":"r1"})", at("sessionNonce", "relay-open-request")},
      {R"({"type":"relay-open-request","reqId":"","sessionNonce":"n1","direction":"in"})",
       at("reqId", "relay-open-request")},
      {relay(R"(,"listenParams":null)"), at("listenParams", "relay-open-request")},
      {relay(R"(,"sttMode":"Single")"), at("sttMode", "relay-open-request")},
      {R"({"type":"relay-open-request","reqId":"r1","sessionNonce":"n1","direction":"IN"})",
       at("direction", "relay-open-request")},
      {relay(""), BridgeRequest(RelayOpenRequest{"r1", "n1", Direction::in, std::nullopt, std::nullopt})},
      {R"({"type":"relay-open-request","reqId":"r1","sessionNonce":"n1","direction":"out","listenParams":"",)"
       R"("sttMode":"multi"})",
       BridgeRequest(RelayOpenRequest{"r1", "n1", Direction::out, "", SttMode::multi})},
      {R"({"type":"translate-fetch-request"})", at("id", "translate-fetch-request")},
      {R"({"type":"voice-preview-request","id":"","voiceId":"x"})", at("id", "voice-preview-request")},
      {R"({"type":"voice-preview-request","voiceId":"studio:en-abcd","language":"en"})",
       at("id", "voice-preview-request")},
      {R"({"type":"tts-token-request","id":7})", at("id", "tts-token-request")},
      // Empty texts: refused as an id, accepted as method and body; headers sorted, values strings only.
      {fetch(R"(,"method":"","headers":{},"body":"")"),
       BridgeRequest(TranslateFetchRequest{"f", "https://a.example/x", "", Headers{}, ""})},
      {fetch(R"(,"headers":{"b":"2","a":"1"})"),
       BridgeRequest(TranslateFetchRequest{"f", "https://a.example/x", std::nullopt, Headers{{"a", "1"}, {"b", "2"}},
                                           std::nullopt})},
      {fetch(R"(,"headers":{"a":"1","b":1})"), at("headers", "translate-fetch-request")},
      {fetch(R"(,"headers":[])"), at("headers", "translate-fetch-request")},
      {fetch(R"(,"method":null)"), at("method", "translate-fetch-request")},
      // The body counts UTF-16 units: 1000000 pass, one more fails.
      {fetch(R"(,"body":")" + repeat(astral, 500000) + "\""),
       BridgeRequest(TranslateFetchRequest{"f", "https://a.example/x", std::nullopt, std::nullopt,
                                           repeat(astral, 500000)})},
      {fetch(R"(,"body":")" + repeat(astral, 500000) + "a\""), at("body", "translate-fetch-request")},
      {fetch(R"(,"body":")" + repeat("\xC3\xA9", 1000000) + "\""),
       BridgeRequest(TranslateFetchRequest{"f", "https://a.example/x", std::nullopt, std::nullopt,
                                           repeat("\xC3\xA9", 1000000)})},
      // Voice ids: 14 to 70 bytes of the one pattern; languages: the table's codes exactly.
      {preview("studio:en-abcd"), BridgeRequest(VoicePreviewRequest{"p", "studio:en-abcd", "en"})},
      {preview("studio:en-" + std::string(60, 'z')),
       BridgeRequest(VoicePreviewRequest{"p", "studio:en-" + std::string(60, 'z'), "en"})},
      {preview("studio:en-abc"), at("voiceId", "voice-preview-request")},
      {preview("studio:en-" + std::string(61, 'z')), at("voiceId", "voice-preview-request")},
      {preview("studio:EN-abcd"), at("voiceId", "voice-preview-request")},
      {preview("studio:en-abcD"), at("voiceId", "voice-preview-request")},
      {preview("voices:en-abcd"), at("voiceId", "voice-preview-request")},
      {preview("studio:en-abcd", "EN"), at("language", "voice-preview-request")},
      {preview("studio:en-abcd", "en-US"), at("language", "voice-preview-request")},
      // chars: any finite number; its range is the tts bridge's. Null is a bad member, not an absent one.
      {R"({"type":"tts-usage","chars":12})", BridgeRequest(TtsUsage{12})},
      {R"({"type":"tts-usage","chars":12.5})", BridgeRequest(TtsUsage{12.5})},
      {R"({"type":"tts-usage","chars":-3})", BridgeRequest(TtsUsage{-3})},
      {R"({"type":"tts-usage","chars":"12"})", at("chars", "tts-usage")},
      {R"({"type":"tts-usage","chars":null})", at("chars", "tts-usage")},
      // Members the kind does not name change nothing.
      {R"({"type":"tts-token-request","id":"a","reqId":null,"zz":[{}]})", BridgeRequest(TtsTokenRequest{"a"})},
      {R"({"type":"voice-ticket-request","id":"a","voiceId":7})", BridgeRequest(VoiceTicketRequest{"a"})},
      {R"({"type":"voice-catalog-request","id":"a"})", BridgeRequest(VoiceCatalogRequest{"a"})},
      {R"({"type":"translate-fetch-abort","id":"a","url":null})", BridgeRequest(TranslateFetchAbort{"a"})},
      // Lists: 65 elements fail with the name alone, a bad element with its index.
      {probes65, at("checks", "probe-result")},
      {R"({"type":"probe-result","checks":[{"id":"a","ok":true},{"id":"b","ok":true},{"id":"C","ok":true}]})",
       at("checks.2.id", "probe-result")},
      // The presence session: paths lead through session, and startedAt stops at 2^53 - 1 like every u53.
      {multi(R"(["en"])", "demo"), at("session.kind", "desktop-presence")},
      {multi("[]"), at("session.candidateLangs", "desktop-presence")},
      {multi(R"(["en","fr","it","es","pt"])"), at("session.candidateLangs", "desktop-presence")},
      {multi(R"(["en","fr","it","es"])"), Accepted{}},
      {multi(R"(["en","fr",7])"), at("session.candidateLangs.2", "desktop-presence")},
      {pair_with(""), Accepted{}},
      {voices("ok", false), at("session.voices.outgoing", "desktop-presence")},
      {pair_with(R"(,"voices":null)"), at("session.voices", "desktop-presence")},
      {voices(repeat("\xC3\xA9", 64)), Accepted{}},
      {voices(repeat("\xC3\xA9", 65)), at("session.voices.incoming.reason", "desktop-presence")},
      {presence(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":1.5})"),
       at("session.startedAt", "desktop-presence")},
      {presence(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":9007199254740991})"),
       Accepted{}},
      {presence(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":9007199254740992})"),
       at("session.startedAt", "desktop-presence")},
      {presence(R"({"mode":"Pair"})"), at("session.mode", "desktop-presence")},
      // The text forms of the hello and the probe.
      {hello("node/22.11.0", "3.0.2"), Accepted{}},
      {hello("node/22.11.0", "3.0.2-beta.1"), Accepted{}},
      {hello(std::string(32, 'a') + "/1", "3.0.2-" + std::string(58, 'a')), Accepted{}},
      {hello("node/1", "3.0.2-" + std::string(59, 'a')), at("version", "worker-hello")},
      {hello("node/1", "3.0"), at("version", "worker-hello")},
      {hello("node/1", "3.0.2-"), at("version", "worker-hello")},
      {hello("node/1", "3..2"), at("version", "worker-hello")},
      {hello("node/1", "v3.0.2"), at("version", "worker-hello")},
      {hello("node/1", "3.0.2.1"), at("version", "worker-hello")},
      {hello("Node/22", "3.0.2"), at("runtime", "worker-hello")},
      {hello("/22", "3.0.2"), at("runtime", "worker-hello")},
      {hello("node/", "3.0.2"), at("runtime", "worker-hello")},
      {hello(std::string(33, 'a') + "/1", "3.0.2"), at("runtime", "worker-hello")},
      {probe("a"), Accepted{}},
      {probe("node-check"), Accepted{}},
      {probe("9db"), Accepted{}},
      {probe("-a"), at("checks.0.id", "probe-result")},
      {probe("Abc"), at("checks.0.id", "probe-result")},
      {probe(""), at("checks.0.id", "probe-result")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(vq_test::quoted(row.message));
    auto message = json::parse(row.message);
    ASSERT_TRUE(message.has_value());
    const Want got = read(*message);
    // The relay intake's own reader reads a relay-open-request where the whole parser does, and nothing else.
    const auto* as_request = std::get_if<BridgeRequest>(&got);
    // Null for a worker message, for an error and for the other request kinds alike. In each of
    // these cases the relay reader has to answer none, also for a relay request with a bad member.
    const auto* as_relay = as_request ? std::get_if<RelayOpenRequest>(as_request) : nullptr;
    EXPECT_EQ(parse_relay_open_request(*message),
              as_relay ? std::optional<RelayOpenRequest>(*as_relay) : std::nullopt);
    // The result has to hold the same alternative as want before values are compared; the ASSERT
    // stops the test before a null pointer is dereferenced.
    if (const auto* want = std::get_if<BridgeRequest>(&row.want)) {
      const auto* request = std::get_if<BridgeRequest>(&got);
      ASSERT_NE(request, nullptr);
      EXPECT_EQ(*request, *want);
    } else if (const auto* want = std::get_if<FieldPath>(&row.want)) {
      const auto* error = std::get_if<FieldPath>(&got);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(*error, *want);
    } else {
      EXPECT_TRUE(std::holds_alternative<Accepted>(got));
    }
  }
}

TEST(BridgeRequestReader, ALanguageIsTheTablesOwnEntry) {
  // The parsed message is a temporary that dies at the end of this statement. A language that
  // pointed into its text would dangle on the next lines, so the view has to refer to something
  // longer-lived.
  auto request = parse_bridge_request(*json::parse(preview("studio:en-abcd", "he")));
  ASSERT_TRUE(request.has_value());
  const std::string_view language = std::get<VoicePreviewRequest>(*request).language;
  EXPECT_EQ(language, "he");
  // Equal text would not prove where the view points, so the addresses are compared; he is the
  // last entry of the table, hence back.
  EXPECT_EQ(language.data(), i18n::SUPPORTED_LANGUAGES.back().data());
}

// The number rule of read_u53 and read_u32_positive; none is a refusal at the member's name.
TEST(MemberReaders, WholeNumbersAsIntegersAndFloats) {
  // An empty optional stands for a refusal by that reader. The two are listed apart because zero
  // and values above 4294967295 can pass one and not the other.
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> u53;
    std::optional<std::uint32_t> u32;
  };
  // What counts is the value, not the spelling: 7.0 and 5e0 are whole, 1.5 is not, and -0.0 reads
  // as 0. Zero is refused only by the positive reader. 4294967296 is 2^32, one too many for 32
  // bits, and 9007199254740992 is 2^53, the first whole number above the u53 range. A quoted
  // number is a string and is refused.
  const Case cases[] = {
      {"0", 0, std::nullopt},
      {"-0.0", 0, std::nullopt},
      {"7.0", 7, 7},
      {"5e0", 5, 5},
      {"1.5", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-1.0", std::nullopt, std::nullopt},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"9007199254740991", 9007199254740991u, std::nullopt},
      {"9007199254740991.0", 9007199254740991u, std::nullopt},
      {"9007199254740992", std::nullopt, std::nullopt},
      {"9007199254740992.0", std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"1e300", std::nullopt, std::nullopt},
      {"\"1\"", std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt},
      {"true", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is inserted without added quotes, so only the row that brings its own becomes a
    // JSON string.
    const auto object = json::parse(R"({"n":)" + std::string(c.value) + "}");
    ASSERT_TRUE(object.has_value());
    const json::Object& members = *object->if_object();
    const auto u53 = read_u53(members, "n");
    const auto u32 = read_u32_positive(members, "n");
    // The error is turned into an empty optional here so that one comparison covers both outcomes;
    // the checks below look at the error itself.
    EXPECT_EQ(u53 ? std::optional<std::uint64_t>(*u53) : std::nullopt, c.u53);
    EXPECT_EQ(u32 ? std::optional<std::uint32_t>(*u32) : std::nullopt, c.u32);
    // A refusal names just the member, as one segment, without any message kind.
    if (!u53) {
      EXPECT_EQ(u53.error(), Segments{"n"});
    }
    if (!u32) {
      EXPECT_EQ(u32.error(), Segments{"n"});
    }
  }
  // Absent members fail too.
  EXPECT_EQ(read_u53(json::Object(), "startedAt").error(), Segments{"startedAt"});
}

}  // namespace
}  // namespace desktop_core::ipc::wire
