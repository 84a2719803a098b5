/*
 * Checks the text protocol between a page and the shell in both directions. A message holds the
 * call id, a kind letter, the payload and the command name, divided by line breaks; it is parsed
 * first, and its payload is decoded in a second step. A fault carries the id whenever that can be
 * read, so that the page's call can still be answered. On the way back, answers and channel texts
 * are quoted into scripts, and a resolver sees to it that a call is answered once. The headless
 * shell joins these steps for the tests of whole messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "shell/assets.hpp"
#include "shell/platform/headless/headless_shell.hpp"
#include "shell/platform/shell.hpp"
#include "tests/support/log_capture.hpp"

namespace velquarin_desktop_lib::platform {
namespace {

TEST(PageMessage, ReadsIdKindPayloadAndNameAndRefusesTheRest) {
  // The payload's \\n is a backslash and an n, as JSON writes a line break. Real line breaks
  // divide the fields, so the payload itself must not hold one.
  auto m = parse_page_message("12\nj\n{\"key\":\"a\\nb\"}\ndashboard_set_setting");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 12u);
  EXPECT_EQ(m->kind, 'j');
  EXPECT_EQ(m->body, "{\"key\":\"a\\nb\"}");
  EXPECT_EQ(m->name, "dashboard_set_setting");
  // The name is the rest, line breaks and all: it simply matches no command.
  EXPECT_EQ(parse_page_message("3\nn\n\nstart\nserver")->name, "start\nserver");
  // Among these are a message without a name, ids that are empty, signed, not numeric or too large
  // for 64 bits, and kinds that are unknown or longer than one letter.
  for (const char* bad : {"", "12", "12\nn\n", "x\nn\n\nstart_server", "-1\nn\n\nc", "\nn\n\nc", "1\nz\n\nc",
                          "1\nnn\n\nc", "99999999999999999999999\nn\n\nc"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(PageMessage, PayloadsAreJsonRawBytesOrNothing) {
  auto json = decode_payload('j', "{\"b\":1,\"a\":[true]}");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, Payload::Kind::json);
  // The members keep the page's order, b before a; they are not sorted.
  EXPECT_EQ(desktop_core::json::to_compact(json->json).value(), "{\"b\":1,\"a\":[true]}") << "members as sent";
  auto raw = decode_payload('r', "00ff7f");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->kind, Payload::Kind::raw);
  EXPECT_EQ(raw->bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f}));
  EXPECT_EQ(decode_payload('n', "")->kind, Payload::Kind::none);
  EXPECT_EQ(decode_payload('r', "")->bytes.size(), 0u);
  // Raw bytes need pairs of lower-case hex digits, so a single digit, a G and upper-case FF all
  // fail. The kind n must have an empty body, and a lone surrogate is refused even when written as
  // an escape.
  for (auto [kind, body] : std::vector<std::pair<char, const char*>>{
           {'j', "{"}, {'j', ""}, {'j', "\"\\ud800\""}, {'r', "0"}, {'r', "0G"}, {'r', "FF"}, {'n', "null"}}) {
    EXPECT_FALSE(decode_payload(kind, body)) << kind << " " << body;
  }
}

// A message of exactly `size` bytes: call `id` of check_for_updates with a JSON string payload.
std::string message_of_size(std::string_view id, std::size_t size) {
  const std::string frame = std::string(id) + "\nj\n\"\"\ncheck_for_updates";
  std::string text = frame;
  // The id, a line break, j, a line break and the opening quote take id size + 4 bytes, so the
  // filling lands between the quotes. The size must be at least that of the frame, or the unsigned
  // subtraction wraps round.
  text.insert(std::string(id).size() + 4, size - frame.size(), 'x');
  return text;
}

TEST(PageMessage, IsBoundedAndReadWithItsLengthSoThatNoNulCutsIt) {
  using Fault = PageMessageFault;
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;  // of the refusal
    Fault fault;
  };
  // The rows also fix the order of the checks. An id that cannot be read makes the message
  // malformed, whatever its size and even if it holds a NUL. With an id, size comes next, then the
  // content, and the form is judged only for a message that passed those.
  const std::vector<Case> cases = {
      {message_of_size("7", kPageMessageLimit + 1), 7, Fault::too_large},
      // Over the limit the rest is not looked at: the form, NULs and all.
      {"8\n" + std::string(kPageMessageLimit, '\0'), 8, Fault::too_large},
      {std::string(kPageMessageLimit + 1, '9'), std::nullopt, Fault::too_large},
      {"2\nn\n\ndashboard_get_state\0x"s, 2, Fault::nul},
      {"3\nj\n\"a\0b\"\ncheck_for_updates"s, 3, Fault::nul},
      {"4\nn\0\n\ncheck_for_updates"s, 4, Fault::nul},
      {"5\nn\n\ncheck_for_updates\xff", 5, Fault::not_text},
      {"6\nj\n\"\xed\xa0\x80\"\ncheck_for_updates", 6, Fault::not_text},  // an encoded lone surrogate
      {"10\nz\n\ncheck_for_updates", 10, Fault::malformed},
      {"11\nj\n{}", 11, Fault::malformed},
      {"1x\nn\n\nc", std::nullopt, Fault::malformed},
      {"\0\nn\n\nc"s, std::nullopt, Fault::malformed},
  };
  for (const auto& c : cases) {
    const std::string what = c.text.substr(0, 40);
    auto m = parse_page_message(c.text);
    ASSERT_FALSE(m) << what;
    EXPECT_EQ(m.error().id, c.id) << what;
    EXPECT_EQ(m.error().fault, c.fault) << what;
  }
  // Exactly at the limit a message is read whole.
  const std::string largest = message_of_size("12", kPageMessageLimit);
  auto m = parse_page_message(largest);
  ASSERT_TRUE(m);
  // With the id 12 the frame is 25 bytes: 2 for the id, 3 for the kind and its breaks, 2 quotes, 1
  // break and 17 for the name. The body gets all the rest and the two quotes, which gives the
  // limit less 23.
  EXPECT_EQ(m->body.size(), kPageMessageLimit - 23);
  EXPECT_EQ(m->name, "check_for_updates");
  ASSERT_TRUE(decode_payload(m->kind, m->body));
  // The head a shell keeps of a message it refuses unread names the largest call id.
  EXPECT_EQ(page_message_id(std::string_view("18446744073709551615\nj\n[[[[").substr(0, kPageMessageHead)),
            18446744073709551615u);
  EXPECT_FALSE(page_message_id("18446744073709551616\n"));
}

TEST(PageMessage, APayloadThatWouldBuildMoreThanItsCostLimitIsRefusedBeforeTheTreeIsBuilt) {
  // Within the message limit, each of these would build a tree of hundreds of megabytes.
  std::string objects = "[";
  while (objects.size() < kPageMessageLimit - 4) objects += "{},";
  // Ends the array at exactly 1,048,576 bytes with 349,525 empty objects. The size limit alone
  // would let it pass, so it has to be the cost limit that refuses it.
  objects += "{}]";
  std::string numbers = "[";
  while (numbers.size() < kPageMessageLimit - 4) numbers += "0,";
  // Two bytes an element give 524,287 numbers in 1,048,575 bytes, again within the size limit.
  numbers += "0]";
  EXPECT_FALSE(decode_payload('j', objects));
  EXPECT_FALSE(decode_payload('j', numbers));
  // What the page's commands send is far inside it: a long text, or a few thousand members.
  EXPECT_TRUE(decode_payload('j', "\"" + std::string(kPageMessageLimit - 2, 'x') + "\""));
  std::string members = "[";
  for (int i = 0; i < 2000; ++i) members += "{\"key\":\"a\",\"value\":1},";
  members += "{}]";
  EXPECT_TRUE(decode_payload('j', members));
}

// What the shell makes of a message from the page, through the headless double: every call whose id can be read
// settles, and only a call read whole and as sent reaches the handler.
TEST(PageMessage, EveryRefusedCallIsAnsweredAndNoneReachesTheHandler) {
  using namespace std::string_literals;
  std::vector<std::string> seen;
  AppConfig config;
  config.context = app_context(assets::embedded());
  // Answers whatever reaches it, so a refused call that slipped through would show both in seen
  // and as the answer null.
  config.invoke = [&seen](Invocation call) {
    seen.push_back(call.name);
    call.resolver.resolve_value("null");
    return true;
  };
  headless::HeadlessShell shell(std::move(config));
  vq_test::LogCapture logs;
  struct Case {
    // An empty line in a row means that the log is not checked for it, not that nothing may be
    // logged.
    std::string text;
    std::optional<Answer> answer;  // none: dropped unanswered
    std::optional<std::string> line;
  };
  const auto refused = [](std::string_view fault) {
    return "WARN velquarin_desktop_lib::platform: a page message was refused webview=dashboard fault=" +
           std::string(fault);
  };
  // The sixth row is read as a message, but its 301 open brackets are no valid payload, so it gets
  // the command's argument error. The last row has no id to answer to and can only be dropped.
  const std::vector<Case> cases = {
      {message_of_size("1", kPageMessageLimit + 1), Answer{false, "\"the page message is over 1048576 bytes\""},
       refused("too_large")},
      {"2\nn\n\ndashboard_get_state\0x"s, Answer{false, "\"the page message holds a NUL character\""},
       refused("nul")},
      {"3\nj\n\"\0\"\ncheck_for_updates"s, Answer{false, "\"the page message holds a NUL character\""},
       refused("nul")},
      {"4\nn\n\ndashboard_get_state\xed\xa0\x80", Answer{false, "\"the page message is not well-formed text\""},
       refused("not_text")},
      {"5\nq\n\ndashboard_get_state", Answer{false, "\"the page message could not be read\""},
       refused("malformed")},
      {"6\nj\n[" + std::string(300, '[') + "\ncheck_for_updates",
       Answer{false, "\"the command check_for_updates has no valid argument payload\""}, std::nullopt},
      {"dashboard_get_state", std::nullopt,
       "WARN velquarin_desktop_lib::platform: a malformed page message was dropped webview=dashboard"},
  };
  for (const auto& c : cases) {
    const std::string what = c.text.substr(0, 40);
    // Each row expects exactly one line, so those of the row before must go first.
    logs.clear();
    auto answer = shell.post_page_message("dashboard", c.text)->wait(std::chrono::milliseconds(0));
    // Checked before the answer is used, so that a dropped message has to leave its slot empty and
    // the others must have filled theirs.
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << what;
    if (answer) {
      EXPECT_EQ(answer->ok, c.answer->ok) << what;
      EXPECT_EQ(answer->json, c.answer->json) << what;
    }
    if (c.line) {
      EXPECT_THAT(logs.lines(), testing::ElementsAre(*c.line)) << what;
    }
  }
  EXPECT_THAT(seen, testing::IsEmpty());
  // A message read whole goes through.
  auto answer = shell.post_page_message("dashboard", "9\nn\n\ndashboard_get_state")->wait(std::chrono::milliseconds(0));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->json, "null");
  EXPECT_THAT(seen, testing::ElementsAre("dashboard_get_state"));
}

TEST(PageMessage, ChannelReferencesNameACallbackById) {
  EXPECT_EQ(channel_reference("__CHANNEL__:0"), 0u);
  // The largest id tried here is that of an unsigned 32-bit number. The prefix is matched by case,
  // and only digits may follow it: a sign, a space or a trailing letter is refused.
  EXPECT_EQ(channel_reference("__CHANNEL__:4294967295"), 4294967295u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:+1", "__CHANNEL__:-1", "__CHANNEL__:1 ", "__CHANNEL__: 1",
                          "__channel__:1", "__CHANNEL__:1x", "__CHANNEL__:99999999999999999999999", "7"}) {
    EXPECT_FALSE(channel_reference(bad)) << bad;
  }
}

TEST(PageScripts, QuoteEveryTextSoThatNoneCanEndTheScript) {
  EXPECT_EQ(js_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The angle brackets are escaped, so neither a closing script tag nor a comment opener can
  // appear in the text of the script.
  EXPECT_EQ(js_string_literal("</script><!--"), "\"\\x3c/script\\x3e\\x3c!--\"");
  // Control characters and the single quote become \\x and two hex digits, while the two bytes of
  // the accented letter in the next check pass unchanged.
  EXPECT_EQ(js_string_literal("line\nbreak\x01'"), "\"line\\x0abreak\\x01\\x27\"");
  EXPECT_EQ(js_string_literal("\xc3\xa9"), "\"\xc3\xa9\"");
  // The answer's JSON travels as a quoted string, so its own quotes are escaped once more. The
  // leading test makes the script do nothing on a page that lacks the object.
  EXPECT_EQ(answer_script(7, Answer{true, "{\"ok\":true}"}),
            "window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__answer(7, true, \"{\\\"ok\\\":true}\");");
  EXPECT_EQ(channel_message_script(4, 2, "{\"kind\":\"state\",\"seq\":1}"),
            "window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__message(4, 2, "
            "\"{\\\"kind\\\":\\\"state\\\",\\\"seq\\\":1}\");");
  EXPECT_EQ(channel_end_script(4, 3), "window.__ZELMO_INTERNALS__ && window.__ZELMO_INTERNALS__.__end(4, 3);");
}

TEST(PageScripts, TheShellsRejectionsAreJsonStringsWhateverThePageSent) {
  EXPECT_EQ(permission_error("start_server", "settings"),
            "\"the command start_server is not allowed on the web view settings\"");
  // The name comes from the page, so its quote and line break are escaped to keep the rejection
  // one valid JSON string.
  EXPECT_EQ(unknown_command_error("a\"b\n"), "\"the command a\\\"b\\n was not found\"");
  EXPECT_EQ(argument_error("open_external", "url"), "\"the command open_external has no valid argument url\"");
  // A byte that is not UTF-8 is replaced by a question mark, so an error about a bad label can
  // still be sent.
  EXPECT_EQ(window_error("\xff"), "\"the command ? came from a web view that is not a window\"");
}

TEST(Resolver, AnswersOnceInTheFormAsked) {
  std::vector<Answer> got;
  Resolver r([&](Answer a) { got.push_back(std::move(a)); });
  // Copies share one answered state. The copy answers first, so the two later calls on the
  // original are ignored and r still reports itself answered.
  Resolver copy = r;
  copy.resolve_text("{\"ok\":false}");
  r.resolve_value("null");
  r.reject("\"late\"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  // resolve_text wraps its text as a JSON string, hence the added quotes and escapes, while
  // resolve_value takes text that is JSON already.
  EXPECT_EQ(got[0].json, "\"{\\\"ok\\\":false}\"");
  EXPECT_TRUE(r.answered());

  got.clear();
  Resolver bad([&](Answer a) { got.push_back(std::move(a)); });
  // The failed conversion still uses up the one answer, as a rejection, so the caller is not left
  // waiting.
  bad.resolve_text("\xff");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok) << "a text that is not UTF-8 cannot be a JSON string";
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform
