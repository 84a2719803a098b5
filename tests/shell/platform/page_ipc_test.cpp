#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::platform {
namespace {

TEST(PageMessage, ReadsIdKindPayloadAndNameAndRefusesTheRest) {
  auto m = parse_page_message("12\nj\n{\"key\":\"a\\nb\"}\ndashboard_set_setting");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 12u);
  EXPECT_EQ(m->kind, 'j');
  EXPECT_EQ(m->body, "{\"key\":\"a\\nb\"}");
  EXPECT_EQ(m->name, "dashboard_set_setting");
  // The name is the rest, line breaks and all: it simply matches no command.
  EXPECT_EQ(parse_page_message("3\nn\n\nstart\nserver")->name, "start\nserver");
  for (const char* bad : {"", "12", "12\nn\n", "x\nn\n\nstart_server", "-1\nn\n\nc", "\nn\n\nc", "1\nz\n\nc",
                          "1\nnn\n\nc", "99999999999999999999999\nn\n\nc"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(PageMessage, PayloadsAreJsonRawBytesOrNothing) {
  auto json = decode_payload('j', "{\"b\":1,\"a\":[true]}");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->kind, Payload::Kind::json);
  EXPECT_EQ(desktop_core::json::to_compact(json->json).value(), "{\"b\":1,\"a\":[true]}") << "members as sent";
  auto raw = decode_payload('r', "00ff7f");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->kind, Payload::Kind::raw);
  EXPECT_EQ(raw->bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x7f}));
  EXPECT_EQ(decode_payload('n', "")->kind, Payload::Kind::none);
  EXPECT_EQ(decode_payload('r', "")->bytes.size(), 0u);
  for (auto [kind, body] : std::vector<std::pair<char, const char*>>{
           {'j', "{"}, {'j', ""}, {'j', "\"\\ud800\""}, {'r', "0"}, {'r', "0G"}, {'r', "FF"}, {'n', "null"}}) {
    EXPECT_FALSE(decode_payload(kind, body)) << kind << " " << body;
  }
}

TEST(PageMessage, ChannelReferencesNameACallbackById) {
  EXPECT_EQ(channel_reference("__CHANNEL__:0"), 0u);
  EXPECT_EQ(channel_reference("__CHANNEL__:4294967295"), 4294967295u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:+1", "__CHANNEL__:-1", "__CHANNEL__:1 ", "__CHANNEL__: 1",
                          "__channel__:1", "__CHANNEL__:1x", "__CHANNEL__:99999999999999999999999", "7"}) {
    EXPECT_FALSE(channel_reference(bad)) << bad;
  }
}

TEST(PageScripts, QuoteEveryTextSoThatNoneCanEndTheScript) {
  EXPECT_EQ(js_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(js_string_literal("</script><!--"), "\"\\x3c/script\\x3e\\x3c!--\"");
  EXPECT_EQ(js_string_literal("line\nbreak\x01'"), "\"line\\x0abreak\\x01\\x27\"");
  EXPECT_EQ(js_string_literal("\xc3\xa9"), "\"\xc3\xa9\"");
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
  EXPECT_EQ(unknown_command_error("a\"b\n"), "\"the command a\\\"b\\n was not found\"");
  EXPECT_EQ(argument_error("open_external", "url"), "\"the command open_external has no valid argument url\"");
  EXPECT_EQ(window_error("\xff"), "\"the command ? came from a web view that is not a window\"");
}

TEST(Resolver, AnswersOnceInTheFormAsked) {
  std::vector<Answer> got;
  Resolver r([&](Answer a) { got.push_back(std::move(a)); });
  Resolver copy = r;
  copy.resolve_text("{\"ok\":false}");
  r.resolve_value("null");
  r.reject("\"late\"");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json, "\"{\\\"ok\\\":false}\"");
  EXPECT_TRUE(r.answered());

  got.clear();
  Resolver bad([&](Answer a) { got.push_back(std::move(a)); });
  bad.resolve_text("\xff");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok) << "a text that is not UTF-8 cannot be a JSON string";
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform
