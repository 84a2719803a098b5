/*
 * Checks how outcomes of the core become the JSON text a page receives. An error inside an outcome
 * is shortened, an oversized or unwritable value is replaced by the fallback its caller names, and
 * optional members appear when they carry something. The functions are called directly with no
 * shared state, so the tests can run in any order.
 */
#include "shell/windows/commands/answers.hpp"

#include <gtest/gtest.h>

namespace velquarin_desktop_lib::windows::commands {
namespace {

namespace ui = desktop_core::ui;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(Answers, AnOutcomesErrorIsCutToItsFirstThousandCharacters) {
  struct Case {
    std::optional<std::string> error;
    std::string answer;
  };
  // The limit counts characters, not bytes: 1001 two-byte characters lose one, while 1000
  // four-byte characters, 4000 bytes, stay whole.
  const std::vector<Case> cases = {
      {std::nullopt, "{\"ok\":true}"},
      {repeat("\xc3\xa9", 1001), "{\"ok\":true,\"error\":\"" + repeat("\xc3\xa9", 1000) + "\"}"},
      {repeat("x", 5000), "{\"ok\":true,\"error\":\"" + repeat("x", 1000) + "\"}"},
      {repeat("\xf0\x9f\x99\x82", 1000), "{\"ok\":true,\"error\":\"" + repeat("\xf0\x9f\x99\x82", 1000) + "\"}"},
      // An error that is not UTF-8 cannot be written.
      {"bad \xff", "{\"ok\":false}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_json(ui::CommandOutcome{true, c.error}), c.answer) << c.error.value_or("(none)").size();
  }
}

TEST(Answers, AValueAnswerOf8192BytesOrMoreGivesItsFallback) {
  // The quotes count towards the size: 8189 + 2 = 8191 bytes passes, 8190 + 2 = 8192 does not.
  const std::string below = "\"" + repeat("a", 8189) + "\"";
  const std::string at = "\"" + repeat("a", 8190) + "\"";
  ASSERT_EQ(at.size(), 8192u);
  EXPECT_EQ(capped_answer(below, kRefusedText), below);
  EXPECT_EQ(capped_answer(at, kRefusedText), "{\"ok\":false}");
  // A failed write takes the same way out as an oversized one.
  EXPECT_EQ(capped_answer(std::unexpected(desktop_core::json::WriteError::invalid_utf8), "null"), "null");
  EXPECT_EQ(usage_answer_json(ui::UsageAnswer::unauthorized(), "null"), "{\"status\":\"unauthorized\"}");
  EXPECT_EQ(usage_answer_json(ui::UsageAnswer::unavailable(), "null"), "null");
}

TEST(Answers, AServerAnswerSaysCancelledOnlyWhenItWas) {
  EXPECT_EQ(server_answer_json(ui::ServerOutcome{}), "{\"ok\":false}");
  EXPECT_EQ(server_answer_json(ui::ServerOutcome{true, true, std::nullopt}), "{\"ok\":true,\"cancelled\":true}");
}

}  // namespace
}  // namespace velquarin_desktop_lib::windows::commands
