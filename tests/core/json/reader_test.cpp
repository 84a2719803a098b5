#include "core/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/json/writer.hpp"
#include "tests/support/case_names.hpp"

namespace desktop_core::json {
namespace {

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Accepted texts, shown through the compact writer: the number forms show as u64 "5", i64 "-5" and f64 "5.0".
struct Accepted {
  std::string text;
  std::string compact;
};
void PrintTo(const Accepted& c, std::ostream* os) { *os << vq_test::quoted(c.text); }

class ReaderAccepts : public testing::TestWithParam<Accepted> {};

TEST_P(ReaderAccepts, ReadsTheValue) {
  const Accepted& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v.has_value()) << c.text << " failed with " << as_str(v.error().code) << " at " << v.error().offset;
  EXPECT_EQ(to_compact(*v).value(), c.compact) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderAccepts,
    testing::Values(
        // Literals, white space around the value.
        Accepted{" \t\r\nnull \n", "null"}, Accepted{"true", "true"}, Accepted{"false", "false"},
        // Number forms.
        Accepted{"0", "0"}, Accepted{"5", "5"}, Accepted{"-5", "-5"}, Accepted{"5.0", "5.0"}, Accepted{"5e0", "5.0"},
        Accepted{"-0", "-0.0"}, Accepted{"-0.0", "-0.0"}, Accepted{"1E2", "100.0"}, Accepted{"1e+2", "100.0"},
        Accepted{"0.1", "0.1"}, Accepted{"1.5e-7", "1.5e-7"},
        Accepted{"18446744073709551615", "18446744073709551615"},
        Accepted{"18446744073709551616", "1.8446744073709552e19"},
        Accepted{"-9223372036854775808", "-9223372036854775808"},
        Accepted{"-9223372036854775809", "-9.223372036854776e18"},
        Accepted{"9007199254740993", "9007199254740993"},  // integers stay exact unless asked otherwise
        Accepted{"1e-400", "0.0"}, Accepted{"-1e-400", "-0.0"},  // underflow is zero, not an error
        Accepted{"4.9e-324", "5e-324"}, Accepted{"1.7976931348623157e308", "1.7976931348623157e308"},
        Accepted{"0." + std::string(400, '0') + "1", "0.0"},
        // Strings and escapes.
        Accepted{R"("")", R"("")"}, Accepted{R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
        Accepted{R"("\u0000\u001F\u007f")", "\"\\u0000\\u001f\x7f\""}, Accepted{R"("\u00e9\u20AC")", "\"é€\""},
        Accepted{R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""}, Accepted{"\"é😀\"", "\"é😀\""},
        // Containers; objects sorted by key bytes, the last duplicate kept.
        Accepted{"[]", "[]"}, Accepted{"{}", "{}"}, Accepted{"[ 1 , [ ] , { } ]", "[1,[],{}]"},
        Accepted{R"({"b":1,"a":2,"B":3})", R"({"B":3,"a":2,"b":1})"},
        Accepted{R"({"é":1,"z":2})", R"({"z":2,"é":1})"},  // byte order: 0xC3 sorts after 'z'
        Accepted{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        Accepted{R"({"a":{"y":1,"x":2}})", R"({"a":{"x":2,"y":1}})"},
        // 127 levels are allowed.
        Accepted{nested(127), nested(127)}),
    [](const testing::TestParamInfo<Accepted>& info) { return vq_test::row_name(info.index, info.param.text); });

struct Refused {
  std::string text;
  ParseCode code;
  std::size_t offset;
  bool end_of_input = false;
};
void PrintTo(const Refused& c, std::ostream* os) { *os << vq_test::quoted(c.text); }

class ReaderRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ReaderRefuses, ClassifiesTheFirstFailure) {
  const Refused& c = GetParam();
  auto v = parse(c.text);
  ASSERT_FALSE(v.has_value()) << c.text;
  EXPECT_EQ(as_str(v.error().code), as_str(c.code)) << c.text;
  EXPECT_EQ(v.error().offset, c.offset) << c.text;
  EXPECT_EQ(v.error().end_of_input, c.end_of_input) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReaderRefuses,
    testing::Values(
        // UTF-8 is checked over the whole text before the syntax, even outside strings.
        Refused{"[\"a\xFF\"]", ParseCode::invalid_utf8, 3}, Refused{"} \xC3", ParseCode::invalid_utf8, 2},
        Refused{"\"\xC0\xAF\"", ParseCode::invalid_utf8, 1},          // overlong
        Refused{"\"\xED\xA0\x80\"", ParseCode::invalid_utf8, 1},      // encoded surrogate
        Refused{"\"\xF4\x90\x80\x80\"", ParseCode::invalid_utf8, 1},  // above U+10FFFF
        Refused{"\"\xE2\x82\"", ParseCode::invalid_utf8, 1},          // cut sequence
        // Syntax.
        Refused{"", ParseCode::invalid_json, 0, true}, Refused{"  ", ParseCode::invalid_json, 2, true},
        Refused{"[1,]", ParseCode::invalid_json, 3}, Refused{"[1 2]", ParseCode::invalid_json, 3},
        Refused{"{\"a\" 1}", ParseCode::invalid_json, 5}, Refused{"{a:1}", ParseCode::invalid_json, 1},
        Refused{"{\"a\":1,}", ParseCode::invalid_json, 7}, Refused{"[1", ParseCode::invalid_json, 2, true},
        Refused{"{\"a\":", ParseCode::invalid_json, 5, true}, Refused{"\"abc", ParseCode::invalid_json, 4, true},
        Refused{"nul", ParseCode::invalid_json, 3, true}, Refused{"nulL", ParseCode::invalid_json, 3},
        Refused{"True", ParseCode::invalid_json, 0}, Refused{"1 2", ParseCode::invalid_json, 2},
        Refused{"{} x", ParseCode::invalid_json, 3}, Refused{"\f{}", ParseCode::invalid_json, 0},
        Refused{"\"a\tb\"", ParseCode::invalid_json, 2}, Refused{"\"\\x\"", ParseCode::invalid_json, 2},
        Refused{"\"\\u12G4\"", ParseCode::invalid_json, 5}, Refused{"\"\\u12", ParseCode::invalid_json, 5, true},
        Refused{"'a'", ParseCode::invalid_json, 0},
        // Ill-formed number literals are syntax errors; only the range has its own code.
        Refused{"01", ParseCode::invalid_json, 1}, Refused{"-", ParseCode::invalid_json, 1, true},
        Refused{"1.", ParseCode::invalid_json, 2, true}, Refused{"1.e5", ParseCode::invalid_json, 2},
        Refused{"1e", ParseCode::invalid_json, 2, true}, Refused{"+1", ParseCode::invalid_json, 0},
        Refused{".5", ParseCode::invalid_json, 0}, Refused{"-a", ParseCode::invalid_json, 1},
        Refused{"NaN", ParseCode::invalid_json, 0}, Refused{"Infinity", ParseCode::invalid_json, 0},
        Refused{"[1e400]", ParseCode::ill_formed_number, 1}, Refused{"-1e400", ParseCode::ill_formed_number, 0},
        Refused{"1" + std::string(400, '0'), ParseCode::ill_formed_number, 0},
        Refused{"1.7976931348623159e308", ParseCode::ill_formed_number, 0},
        Refused{"0.000001e315", ParseCode::ill_formed_number, 0},
        // Surrogates left unpaired by \u escapes.
        Refused{R"(["\ud800"])", ParseCode::ill_formed_string, 2},
        Refused{R"("ab\udc00")", ParseCode::ill_formed_string, 3},
        Refused{R"("\ud800x")", ParseCode::ill_formed_string, 1},
        Refused{R"("\ud800\n")", ParseCode::ill_formed_string, 1},
        Refused{R"("\ud800\u0041")", ParseCode::ill_formed_string, 1},
        Refused{R"("\ud800\ud800")", ParseCode::ill_formed_string, 1},
        Refused{R"("\ud800\u00G0")", ParseCode::invalid_json, 11},  // the second escape itself is broken
        Refused{R"("\ud800)", ParseCode::invalid_json, 7, true},
        // The first failure in text order decides.
        Refused{"[1e400, }", ParseCode::ill_formed_number, 1},
        Refused{"[\"\\ud800\", 1e400]", ParseCode::ill_formed_string, 2},
        Refused{"[1e400, \"\\ud800\"]", ParseCode::ill_formed_number, 1},
        Refused{"[} 1e400", ParseCode::invalid_json, 1},
        Refused{nested(128), ParseCode::too_deep, 127}, Refused{nested(127, "{}"), ParseCode::too_deep, 127},
        Refused{std::string(200, '[') + "}", ParseCode::too_deep, 127},
        Refused{std::string(100, '[') + "}", ParseCode::invalid_json, 100}),
    [](const testing::TestParamInfo<Refused>& info) { return vq_test::row_name(info.index, info.param.text); });

TEST(Reader, DepthLimitIsAnOption) {
  Options o;
  o.max_depth = 64;
  EXPECT_TRUE(parse(nested(64, "1"), o).has_value());
  auto v = parse(nested(65), o);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), (ParseError{ParseCode::too_deep, 64, false}));
  o.max_depth = 0;
  EXPECT_TRUE(parse("1", o).has_value());
  EXPECT_EQ(parse("[]", o).error().code, ParseCode::too_deep);
}

TEST(Reader, CostLimitStopsAsSoonAsTheCountPassesIt) {
  // Cost: 32 + length, 32 per ',', 128 per '[' and 632 per '{' outside strings.
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::optional<ParseError> error;
  } cases[] = {
      {"{}", 32 + 2 + 632, std::nullopt},
      {"{}", 32 + 2 + 631, ParseError{ParseCode::over_limit, 0, false}},
      {R"(["{[,",1])", 32 + 10 + 128 + 32, std::nullopt},  // structure inside strings is free
      {R"([1,2,3])", 32 + 7 + 128 + 32, ParseError{ParseCode::over_limit, 4, false}},
      {"1234", 35, ParseError{ParseCode::over_limit, 0, false}},  // the length alone passes
      // Stopped at the count, before the syntax fault and the bad byte further on.
      {"[{},{},{}}\xFF", 32 + 11 + 128 + 632 + 32, ParseError{ParseCode::over_limit, 4, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Options o;
    o.cost_limit = c.limit;
    auto v = parse(c.text, o);
    EXPECT_EQ(v.has_value(), !c.error);
    if (c.error && !v) {
      EXPECT_EQ(v.error(), *c.error);
    }
  }
}

TEST(Reader, RefusedDuplicatesStopAtTheSecondKey) {
  Options o;
  o.duplicates = Duplicates::refuse;
  EXPECT_EQ(parse(R"({"a":1,"b":{"a":2}})", o).has_value(), true);
  auto v = parse(R"({"version":1,"x":2,"version":3 ] )", o);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), (ParseError{ParseCode::repeated_key, 19, false}));
  // Keys in ascending order up to the repeat, and a repeat in a nested object after an ascending outer run.
  EXPECT_EQ(parse(R"({"a":1,"b":2,"c":3,"b":4})", o).error(), (ParseError{ParseCode::repeated_key, 19, false}));
  EXPECT_EQ(parse(R"({"a":{"x":1,"y":2},"b":{"y":1,"x":2,"y":3}})", o).error(),
            (ParseError{ParseCode::repeated_key, 36, false}));
  EXPECT_TRUE(parse(R"({"a":1,"b":{"b":1,"a":2},"c":3,"d":4})", o).has_value());
  // A syntax failure before the repeat still comes first.
  EXPECT_EQ(parse(R"({"a":1e400,"a":1})", o).error().code, ParseCode::ill_formed_number);
}

TEST(Reader, ReadOrderKeepsTheFirstPositionWithTheLastValue) {
  Options o;
  o.order = MemberOrder::as_read;
  auto v = parse(R"({"z":1,"a":2,"z":3,"m":4,"z":5,"a":6})", o);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v).value(), R"({"z":5,"a":6,"m":4})");
  // Enough members to leave the small-object path.
  std::string many = "{";
  for (int i = 20; i > 0; --i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many += "\"k7\":70}";
  v = parse(many, o);
  ASSERT_TRUE(v.has_value());
  const Object& obj = *v->if_object();
  ASSERT_EQ(obj.size(), 20U);
  EXPECT_EQ(obj[0].key, "k20");
  EXPECT_EQ(obj[13].key, "k7");
  EXPECT_EQ(*obj[13].value.if_u64(), 70U);
}

TEST(Reader, WideIntegersBecomeDoublesOnRequest) {
  Options o;
  o.wide_integers_as_f64 = true;
  auto v = parse("[9007199254740991,9007199254740993,-9007199254740991,-9007199254740993,18446744073709551615]", o);
  ASSERT_TRUE(v.has_value());
  const Array& a = *v->if_array();
  EXPECT_EQ(*a[0].if_u64(), 9007199254740991U);
  ASSERT_NE(a[1].if_f64(), nullptr);
  EXPECT_EQ(*a[1].if_f64(), 9007199254740992.0);  // the nearest double
  EXPECT_EQ(*a[2].if_i64(), -9007199254740991);
  ASSERT_NE(a[3].if_f64(), nullptr);
  EXPECT_EQ(*a[3].if_f64(), -9007199254740992.0);
  EXPECT_EQ(*a[4].if_f64(), 18446744073709551616.0);
}

TEST(Reader, LongStringsWithEscapesAcrossScanBlocks) {
  // Escapes and multi-byte characters placed across the 16-byte scan blocks.
  std::string text = "\"";
  std::string expect;
  for (int i = 0; i < 100; ++i) {
    text += std::string(static_cast<std::size_t>(i % 17), 'x') + "\\n" + "é";
    expect += std::string(static_cast<std::size_t>(i % 17), 'x') + "\n" + "é";
  }
  text += "\"";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v->if_string(), expect);
  // A control byte deep inside a long string is found.
  std::string bad = "\"" + std::string(40, 'a') + "\x01" + "\"";
  EXPECT_EQ(parse(bad).error(), (ParseError{ParseCode::invalid_json, 41, false}));
}

TEST(Reader, LongPlainStringsAtUnevenOffsets) {
  // Long values are copied in blocks: every byte must land, whatever the offset and the length's tail.
  for (std::size_t lead : {0u, 1u, 9u}) {
    for (std::size_t len : {65536u, 65536u + 63u, 200001u}) {
      std::string body(len, 'a');
      for (std::size_t i = 0; i < len; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      const std::string text = "{\"" + std::string(lead, 'k') + "\":\"" + body + "\"}";
      auto v = parse(text);
      ASSERT_TRUE(v.has_value()) << lead << " " << len;
      ASSERT_EQ(v->if_object()->size(), 1u);
      EXPECT_EQ(*(*v->if_object())[0].value.if_string(), body) << lead << " " << len;
    }
  }
  // A bad byte deep in a long string outranks a syntax fault before it.
  std::string text = "[1,,\"" + std::string(70000, 'b') + "\"]";
  text[4 + 50000] = '\xFF';
  EXPECT_EQ(parse(text).error(), (ParseError{ParseCode::invalid_utf8, 50004, false}));
}

// Long values are copied while they are scanned: whatever stops the plain run past its first 64 KiB (the
// closing quote, an escape, a multi-byte character, a bad byte, a control byte, the end), the value and the
// failures come out as for a short string.
TEST(Reader, StopsFarIntoALongString) {
  const std::string head(70000, 'h');
  const std::string tail(5000, 't');
  struct Case {
    const char* name;
    std::string body;  // between the quotes
    std::optional<std::string> value;
    std::optional<ParseError> error;
  } cases[] = {
      {"plain", head + tail, head + tail, std::nullopt},
      {"escape", head + "\\n" + tail, head + "\n" + tail, std::nullopt},
      {"two-byte character", head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail, std::nullopt},
      {"bad byte", head + "\xFF" + tail, std::nullopt, ParseError{ParseCode::invalid_utf8, 70002, false}},
      {"control byte", head + "\x01" + tail, std::nullopt, ParseError{ParseCode::invalid_json, 70002, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse("[\"" + c.body + "\"]");
    if (c.value) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*(*v->if_array())[0].if_string(), *c.value);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), *c.error);
    }
  }
  EXPECT_EQ(parse("[\"" + head).error(), (ParseError{ParseCode::invalid_json, 70002, true}));
  // A long string early in a much longer text holds no more than about its own size.
  std::string text = "[\"" + head + "\"";
  for (int i = 0; i < 200000; ++i) text += ",1";
  text += "]";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const std::string& first = *(*v->if_array())[0].if_string();
  EXPECT_EQ(first, head);
  EXPECT_LT(first.capacity(), head.size() + head.size() / 8 + 4096);
}

// The bytes on either side of the stop classes, at every place of the scan's 16- and 64-byte blocks, in a short
// string and past the first 64 KiB of a long one: 0x20, 0x7E and 0x7F are plain text, 0x1F is a control byte and
// 0x80 and 0xFF start no valid sequence.
TEST(Reader, BytesAtTheEdgesOfThePlainRangeAtEveryBlockOffset) {
  struct Case {
    char byte;
    std::optional<ParseCode> refusal;
  } cases[] = {{'\x1F', ParseCode::invalid_json}, {'\x20', std::nullopt},        {'\x7E', std::nullopt},
               {'\x7F', std::nullopt},            {'\x80', ParseCode::invalid_utf8}, {'\xFF', ParseCode::invalid_utf8}};
  for (std::size_t lead : {std::size_t{0}, std::size_t{65536}}) {
    for (const Case& c : cases) {
      for (std::size_t at = 0; at < 80; ++at) {
        SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(c.byte)) << " at " << lead + at);
        std::string body(lead + 100, 'a');
        body[lead + at] = c.byte;
        auto v = parse("\"" + body + "\"");
        if (!c.refusal) {
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(*v->if_string(), body);
        } else {
          ASSERT_FALSE(v.has_value());
          ASSERT_EQ(v.error(), (ParseError{*c.refusal, 1 + lead + at, false}));
        }
      }
    }
  }
}

TEST(Reader, Utf8CheckAndLineColumn) {
  EXPECT_TRUE(is_valid_utf8("plain ascii and é, €, 😀"));
  EXPECT_EQ(first_invalid_utf8(std::string(20, 'a') + "\x80"), 20U);
  EXPECT_EQ(first_invalid_utf8("\xF0\x9F\x98"), 0U);
  const std::string text = "{\n  \"a\": 1,\n  x\n}";
  auto v = parse(text);
  ASSERT_FALSE(v.has_value());
  LineColumn lc = line_column(text, v.error().offset);
  EXPECT_EQ(lc.line, 3U);
  EXPECT_EQ(lc.column, 3U);
}

}  // namespace
}  // namespace desktop_core::json
