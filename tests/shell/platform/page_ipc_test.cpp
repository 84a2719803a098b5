#include <gtest/gtest.h>

#include "shell/platform/shell.hpp"

namespace velquarin_desktop_lib::platform {
namespace {

TEST(PageMessage, ParsesIdCommandAndPayloadAndRefusesTheRest) {
  auto m = parse_page_message("12\ndashboard_set_setting\n{\"key\":\"a\\nb\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 12u);
  EXPECT_EQ(m->command, "dashboard_set_setting");
  EXPECT_EQ(m->payload, "{\"key\":\"a\\nb\"}");
  auto no_payload = parse_page_message("3\nstart_server\n");
  ASSERT_TRUE(no_payload);
  EXPECT_EQ(no_payload->payload, "null");
  // The payload may hold line breaks of its own.
  EXPECT_EQ(parse_page_message("1\nc\na\nb")->payload, "a\nb");
  for (const char* bad : {"", "12", "12\nstart_server", "x\nstart_server\nnull", "-1\nc\nnull", "\nc\nnull",
                          "1\n\nnull", "99999999999999999999999\nc\nnull"}) {
    EXPECT_FALSE(parse_page_message(bad)) << bad;
  }
}

TEST(PageScripts, QuoteAnswersSoThatNoTextCanEndTheScript) {
  EXPECT_EQ(js_string_literal("plain"), "\"plain\"");
  EXPECT_EQ(js_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(js_string_literal("</script><!--"), "\"\\x3c/script\\x3e\\x3c!--\"");
  EXPECT_EQ(js_string_literal("line\nbreak\x01'"), "\"line\\x0abreak\\x01\\x27\"");
  EXPECT_EQ(js_string_literal("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(resolve_script(7, Answer{true, "{\"ok\":true}"}),
            "window.__vq_ipc && window.__vq_ipc.__resolve(7, true, \"{\\\"ok\\\":true}\");");
  EXPECT_EQ(deliver_script(4, "{\"kind\":\"state\",\"seq\":1}"),
            "window.__vq_ipc && window.__vq_ipc.__deliver(4, \"{\\\"kind\\\":\\\"state\\\",\\\"seq\\\":1}\");");
}

TEST(PageScripts, RefusalsAreJsonStringsWhateverThePageSent) {
  EXPECT_EQ(refusal_answer("start_server", "settings").json,
            "\"the command start_server is not allowed on the window settings\"");
  EXPECT_FALSE(refusal_answer("x", "y").ok);
  EXPECT_EQ(refusal_answer("a\"b", "dashboard").json, "\"the command ? is not allowed on the window dashboard\"");
}

}  // namespace
}  // namespace velquarin_desktop_lib::platform
