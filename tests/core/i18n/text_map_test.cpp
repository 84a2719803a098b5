// The one-block text map: its views outlive the map they were read from, in every copy and after a move.

#include "core/i18n/text_map.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using desktop_core::i18n::TextMap;

TEST(TextMap, FindsEachKeyAndNothingElseAndKeepsTheTextsWhenTheSourceAndTheFirstCopyAreGone) {
  TextMap copy;
  {
    std::string long_text(200, 'x');
    const TextMap first({{"", "empty key"}, {"a", ""}, {"b", long_text}, {"c\xC3\xA9", "accent"}});
    long_text.assign(200, 'y');  // the map holds its own copy
    copy = first;
  }
  TextMap moved(std::move(copy));
  copy = TextMap();
  struct Case {
    const char* key;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{"", "empty key"}, Case{"a", ""}, Case{"b", std::string(200, 'x')},
                        Case{"c\xC3\xA9", "accent"}, Case{"ab", std::nullopt}, Case{"d", std::nullopt}}) {
    const std::string_view* found = moved.find(c.key);
    ASSERT_EQ(found != nullptr, c.text.has_value()) << c.key;
    if (found) {
      EXPECT_EQ(*found, *c.text) << c.key;
    }
  }
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved, TextMap({{"", "empty key"}, {"a", ""}, {"b", std::string(200, 'x')}, {"c\xC3\xA9", "accent"}}));
  EXPECT_FALSE(TextMap().contains(""));
}

}  // namespace
