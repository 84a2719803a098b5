/*
 * Parses JSON text with the reader's own parser, passes it through dispatch_message and checks
 * both the variant that comes back and the exact log lines. A supervisor message comes back as a
 * typed value, a bridge message goes to the handler registered for its type and yields Routed, and
 * the rest end as Dropped. The dispatcher keeps its routes, its retired state and its unrouted
 * count from one dispatch to the next, so the order of calls within a test matters. The tests at
 * the end leave the dispatcher out: they check the error text, the probe-result reader and the
 * bytes of a shutdown frame.
 */
#include "core/ipc/dispatch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/ipc/frame.hpp"
#include "core/ipc/host_message.hpp"
#include "core/ipc/reader.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace ipc = desktop_core::ipc;
namespace json = desktop_core::json;
using ipc::dispatch::dispatch_message;
using ipc::dispatch::Dispatched;
using ipc::dispatch::Dispatcher;
using ipc::dispatch::Dropped;
using ipc::dispatch::Route;
using ipc::dispatch::Routed;

// A message as the reader hands it over: checked, members in byte order.
json::Value parse(std::string_view text) {
  auto parsed = ipc::reader::parse_control(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // A text that does not parse has already failed the expectation above; a default value is
  // returned so that the test goes on instead of reading an empty result.
  return parsed ? std::move(parsed->value) : json::Value();
}

// The session argument is raw JSON and goes in unquoted. An empty argument leaves the member out,
// while "null" writes a JSON null; the reader accepts the first and refuses the second at path
// "session".
std::string presence_with(std::string_view session) {
  return R"({"activeSessions":1,"connectionLost":false,"extensionDetected":true,"type":"desktop-presence")" +
         (session.empty() ? std::string() : ",\"session\":" + std::string(session)) + "}";
}

// A complete pair session, shared by the path table and the typed-value test. Its startedAt needs
// more than 32 bits, and the empty outgoing reason is a valid value.
constexpr std::string_view kPair =
    R"({"mode":"pair","kind":"meeting","userLang":"de","peerLang":"en","startedAt":1700000000000,)"
    R"("voices":{"incoming":{"voice":"studio","reason":"ok"},"outgoing":{"voice":"standard","reason":""}}})";

// Each test gets its own log capture and its own dispatcher, so routes and counts start afresh.
// The capture is declared first and is therefore destroyed last, after the dispatcher whose lines
// it collects.
class DispatchTest : public testing::Test {
 protected:
  Dispatched dispatch(std::string_view text) { return dispatch_message(parse(text), dispatcher_); }

  vq_test::LogCapture logs_;
  Dispatcher dispatcher_;
};

// Every reader failure names the member by its dotted path; a valid message of each kind passes.
TEST_F(DispatchTest, InvalidSupervisorMessagesAreDroppedWithTheirPath) {
  struct Case {
    std::string message;
    std::string path;  // empty: valid
  };
  // Left open after the colon: each case that uses it adds the candidateLangs array and the brace
  // that closes the session.
  const std::string multi = R"({"mode":"multi","kind":"meeting","userLang":"de","startedAt":0,"candidateLangs":)";
  // Numbers are judged by value: 2.0 counts as an integer, while 2.5, -1 and 9007199254740992 (2
  // to the power 53) are refused. A reason of 65 one-byte characters is too long. The kind "demo"
  // is valid in a pair session but not in a multi session. A candidate list that is empty or holds
  // five entries fails as a whole, so the path stops at the list; a bad entry adds its zero-based
  // index, which makes the third one "candidateLangs.2".
  const Case cases[] = {
      {R"({"type":"setup-progress"})", ""},
      {R"({"type":"setup-progress","meetJoined":true,"sttConfigured":"yes"})", "sttConfigured"},
      {R"({"type":"setup-progress","firstSubtitle":null})", "firstSubtitle"},
      {R"({"type":"desktop-presence","activeSessions":2.0,"connectionLost":false,"extensionDetected":false})", ""},
      {R"({"type":"desktop-presence","activeSessions":2.5,"connectionLost":false,"extensionDetected":false})",
       "activeSessions"},
      {R"({"type":"desktop-presence","activeSessions":-1,"connectionLost":false,"extensionDetected":false})",
       "activeSessions"},
      {R"({"type":"desktop-presence","activeSessions":9007199254740992,"connectionLost":false,)"
       R"("extensionDetected":false})",
       "activeSessions"},
      {R"({"type":"desktop-presence","activeSessions":0,"connectionLost":false})", "extensionDetected"},
      {R"({"type":"desktop-presence","activeSessions":0,"extensionDetected":true})", "connectionLost"},
      {presence_with(""), ""},
      {presence_with("null"), "session"},
      {presence_with(R"({"mode":"solo"})"), "session.mode"},
      {presence_with(kPair), ""},
      {presence_with(R"({"mode":"pair","kind":"meeting","userLang":"de","peerLang":"EN","startedAt":1})"),
       "session.peerLang"},
      {presence_with(R"({"mode":"pair","kind":"meeting","userLang":"de","peerLang":"en","startedAt":1,)"
                     R"("voices":{"incoming":{"voice":"studio","reason":"ok"}}})"),
       "session.voices.outgoing"},
      {presence_with(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":1,)"
                     R"("voices":{"incoming":{"voice":"studio","reason":")" +
                     std::string(65, 'r') + R"("},"outgoing":{"voice":"standard","reason":""}}})"),
       "session.voices.incoming.reason"},
      // 64 characters of two bytes each are still within the limit.
      {presence_with(R"({"mode":"pair","kind":"demo","userLang":"de","peerLang":"en","startedAt":1,)"
                     R"("voices":{"incoming":{"voice":"studio","reason":")" +
                     [] { std::string s; for (int i = 0; i < 64; ++i) s += "\xc3\xa9"; return s; }() +
                     R"("},"outgoing":{"voice":"standard","reason":""}}})"),
       ""},
      {presence_with(multi + R"(["en","fr"]})"), ""},
      {presence_with(R"({"mode":"multi","kind":"demo","userLang":"de","startedAt":0,"candidateLangs":["en"]})"),
       "session.kind"},
      {presence_with(multi + R"(["en","fr","it","es","pt"]})"), "session.candidateLangs"},
      {presence_with(multi + R"([]})"), "session.candidateLangs"},
      {presence_with(multi + R"(["en","fr","EN"]})"), "session.candidateLangs.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The lines are compared as a whole list below, so those of the case before must go first.
    logs_.clear();
    const Dispatched got = dispatch(c.message);
    // The dispatch above consumed its own parsed value, so the text is parsed again for the type.
    // The std::string copies the type within this statement, while the parsed temporary still
    // lives. Every case needs a string type, or the dereference has nothing to read.
    const std::string kind(*ipc::messages::message_type(parse(c.message)));
    if (c.path.empty()) {
      EXPECT_FALSE(std::holds_alternative<Dropped>(got));
      EXPECT_TRUE(logs_.lines().empty());
    } else {
      EXPECT_TRUE(std::holds_alternative<Dropped>(got));
      // Comparing the full list also shows that an invalid message is reported once, with one
      // path.
      EXPECT_EQ(logs_.lines(), std::vector<std::string>{"WARN desktop_core::ipc::dispatch: invalid IPC message dropped "
                                                        "ty=" + kind + " path=" + c.path});
    }
  }
}

TEST_F(DispatchTest, ValidMessagesAreReadIntoTypedValues) {
  const Dispatched progress = dispatch(R"({"type":"setup-progress","meetJoined":true,"sttConfigured":false})");
  // The fields are given in the order of the struct, not of the message: false is sttConfigured
  // and true is meetJoined. Members missing from the message become nullopt, which keeps "not
  // reported" apart from a reported false.
  EXPECT_EQ(std::get<ipc::messages::SetupProgress>(progress),
            (ipc::messages::SetupProgress{std::nullopt, false, true, std::nullopt}));

  // std::get throws when the variant holds another alternative, so a dropped message fails the
  // test here.
  const auto pair = std::get<ipc::messages::Presence>(dispatch(presence_with(kPair)));
  EXPECT_TRUE(pair.extension_detected);
  EXPECT_EQ(pair.active_sessions, 1u);
  EXPECT_EQ(std::get<ipc::messages::PairSession>(*pair.session),
            (ipc::messages::PairSession{"meeting", "de", "en", 1700000000000,
                                        ipc::messages::SessionVoices{{"studio", "ok"}, {"standard", ""}}}));

  const auto multi = std::get<ipc::messages::Presence>(dispatch(presence_with(
      R"({"mode":"multi","kind":"meeting","userLang":"he","startedAt":3.0,"candidateLangs":["ar","zh"]})")));
  // The typed multi session has no kind, unlike the pair session above, and startedAt 3.0 is read
  // as the integer 3.
  EXPECT_EQ(std::get<ipc::messages::MultiSession>(*multi.session),
            (ipc::messages::MultiSession{"he", {"ar", "zh"}, 3}));
}

TEST_F(DispatchTest, UnknownUntypedAndLateHelloMessages) {
  // Longer than the log shows: of these 100 characters only the first 64 appear in the warning.
  const std::string long_kind(100, 'k');
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":")" + long_kind + R"("})")));
  // A late hello, and a kind cut inside multi-byte characters: the cut falls between characters.
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":"worker-hello","protocol":1})")));
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xe2\x82\xac";  // the euro sign, three bytes
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":")" + wide + R"("})")));
  std::string wide_cut;
  // The expected cut is 64 characters, here 192 bytes. A cut at 64 bytes would end one byte into
  // the 22nd euro sign.
  for (int i = 0; i < 64; ++i) wide_cut += "\xe2\x82\xac";
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{
                               "WARN desktop_core::ipc::dispatch: unknown IPC message type ty=" + long_kind.substr(0, 64),
                               "WARN desktop_core::ipc::dispatch: unknown IPC message type ty=worker-hello",
                               "WARN desktop_core::ipc::dispatch: unknown IPC message type ty=" + wide_cut}));

  logs_.clear();
  // None of these has a string type that a warning could name: an array, an object without a type,
  // a numeric type and a bare string. They are dropped without a line.
  for (std::string_view silent : {R"([1,2])", R"({"kind":"x"})", R"({"type":7})", R"("text")"}) {
    EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(silent))) << silent;
  }
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(DispatchTest, RoutesRetireAndKeepOnRetire) {
  std::vector<std::string> seen;
  // The returned handler holds its own copy of the name, because the parameter is gone once
  // recorder returns; seen is held by reference and collects the calls of all handlers in order.
  // Each message sent to such a handler needs a string reqId, since the lookup is dereferenced
  // unchecked.
  auto recorder = [&](std::string name) {
    return [&seen, name](json::Value message) {
      seen.push_back(name + ":" + *message.find("reqId")->if_string());
    };
  };
  // The second argument keeps this route working after retire(); the routes registered without it
  // are dropped then.
  dispatcher_.register_route("tts-usage", Route::of(recorder("usage"), true));
  dispatcher_.register_route("relay-open-request", Route::of(recorder("relay-old")));
  // A second registration for the same type replaces the first, which is why "relay:a" and not
  // "relay-old:a" is recorded below.
  dispatcher_.register_route("relay-open-request", Route::of(recorder("relay")));

  EXPECT_TRUE(std::holds_alternative<Routed>(dispatch(R"({"type":"relay-open-request","reqId":"a"})")));
  EXPECT_TRUE(std::holds_alternative<Routed>(dispatch(R"({"type":"tts-usage","reqId":"b"})")));
  // A bridge type without a handler is dropped and raises the unrouted count, but writes no line.
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":"voice-ticket-request","reqId":"c"})")));
  EXPECT_EQ(dispatcher_.unrouted(), 1u);

  // After this the kept usage route still serves "d", while "e" finds no route and takes the count
  // from 1 to 2.
  dispatcher_.retire();
  EXPECT_TRUE(std::holds_alternative<Routed>(dispatch(R"({"type":"tts-usage","reqId":"d"})")));
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":"relay-open-request","reqId":"e"})")));
  EXPECT_EQ(dispatcher_.unrouted(), 2u);
  EXPECT_EQ(seen, (std::vector<std::string>{"relay:a", "usage:b", "usage:d"}));
  EXPECT_TRUE(logs_.lines().empty()) << "unrouted requests are counted, not logged";

  // Both registrations come after retirement, yet worker-hello is refused for not being a bridge
  // type: that reason wins over the retired state, and it is logged as a warning rather than at
  // debug level.
  dispatcher_.register_route("voice-ticket-request", Route::of(recorder("late")));
  dispatcher_.register_route("worker-hello", Route::of(recorder("hello")));
  EXPECT_FALSE(dispatcher_.has_route("voice-ticket-request"));
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{
                               "DEBUG desktop_core::ipc::dispatch: bridge route refused: the transport is retired "
                               "ty=voice-ticket-request",
                               "WARN desktop_core::ipc::dispatch: bridge route refused: not a bridge message type "
                               "ty=worker-hello"}));

  // This also ends the route that survived retire(), so "f" becomes the third unrouted message.
  dispatcher_.retire_in_place();
  EXPECT_TRUE(std::holds_alternative<Dropped>(dispatch(R"({"type":"tts-usage","reqId":"f"})")));
  EXPECT_EQ(dispatcher_.unrouted(), 3u);
}

TEST_F(DispatchTest, AHandlerRunsOutsideTheLockAndItsPanicsAreContained) {
  int calls = 0;
  // The handler captures a local by reference, so it must not be called after this test body ends.
  dispatcher_.register_route("translate-fetch-abort", Route::of([&](json::Value) {
    ++calls;
    // Registering from inside a handler must not deadlock on the table lock.
    dispatcher_.register_route("voice-preview-request", Route::of([](json::Value) {}));
    // The exception must not leave dispatch: the message still counts as Routed, and a warning
    // names its type.
    throw std::runtime_error("bridge bug");
  }));
  // Repeated to show that a throwing handler keeps its route: three dispatches give three calls
  // and three warnings.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::holds_alternative<Routed>(dispatch(R"({"type":"translate-fetch-abort"})")));
  }
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(dispatcher_.has_route("voice-preview-request"));
  EXPECT_EQ(logs_.count("WARN desktop_core::ipc::dispatch: IPC bridge handler panicked ty=translate-fetch-abort"), 3u);
}

TEST(MessageErrorTest, DisplayNamesKindAndPath) {
  // The path is the first field and the message type the second, while the text names the type
  // first.
  EXPECT_EQ((ipc::messages::FieldPath{"session.candidateLangs.2", "desktop-presence"}.display()),
            "invalid IPC message desktop-presence at field `session.candidateLangs.2`");
}

TEST(ProbeResultReaderTest, PathsOfBadChecks) {
  struct Case {
    std::string message;
    std::string path;  // empty: valid
  };
  // Builds 65 checks, c0 to c64, each valid by itself, so only their number can be at fault and
  // the path is "checks" without an index.
  std::string many = R"({"type":"probe-result","checks":[)";
  for (int i = 0; i < 65; ++i) many += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","ok":true})";
  many += "]}";
  // An id may start with a digit, as "9db" does, but not with a hyphen. A missing detail is fine
  // while a null one is refused. An entry that is no object is named by its index alone.
  const Case cases[] = {
      {R"({"type":"probe-result","checks":[{"id":"node-1","ok":true},{"id":"9db","ok":false,"detail":"x"}]})", ""},
      {R"({"type":"probe-result","checks":[]})", "checks"},
      {many, "checks"},
      {R"({"type":"probe-result","checks":[{"id":"-a","ok":true}]})", "checks.0.id"},
      {R"({"type":"probe-result","checks":[{"id":"a","ok":true},{"id":"b","ok":true,"detail":null}]})",
       "checks.1.detail"},
      {R"({"type":"probe-result","checks":[{"id":"a","ok":true},7]})", "checks.1"},
      {R"({"type":"probe-note","checks":[{"id":"a","ok":true}]})", "type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto read = ipc::messages::read_probe_result(parse(c.message));
    if (c.path.empty()) {
      EXPECT_TRUE(read.has_value());
    } else {
      // Asserted rather than expected, because error() may only be read when there is no value.
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().path, c.path);
    }
  }
}

TEST(HostMessageTest, ShutdownFrameBytes) {
  auto frame = ipc::frame::encode_message(0, desktop_core::worker::supervisor::HostMessage::shutdown().to_json());
  ASSERT_TRUE(frame.has_value());
  // The length 0x18 is 24: four bytes of channel, one of kind and 19 of JSON. The explicit size of
  // 9 is needed because a string built from the bare literal would end at its first zero byte.
  EXPECT_EQ(*frame, std::string("\x00\x00\x00\x18\x00\x00\x00\x00\x01", 9) + R"({"type":"shutdown"})");
}

}  // namespace
