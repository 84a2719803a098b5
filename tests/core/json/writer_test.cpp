/*
 * Pins down the exact text the JSON writer produces and the errors it answers. Most tests build a
 * value, write it with the compact or pretty form and compare the whole string; others write into
 * a sink that caps or counts the bytes. The round-trip tests at the end send written text through
 * the reader and compare the result with the starting value. Together they fix number layout,
 * escaping, indentation, refusal of invalid input and size accounting.
 */
#include "core/json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json/reader.hpp"
#include "tests/support/case_names.hpp"

namespace desktop_core::json {
namespace {

struct FloatCase {
  double value;
  const char* text;
};
// GoogleTest finds this overload by argument lookup and prints the expected text for a failing row
// instead of the raw bytes of the struct.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.text; }

class FloatForm : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatForm, WritesTheShortestDigitsInTheFixedLayout) {
  // The formatter is checked directly and again through the writer, so the two cannot drift apart
  // in layout.
  EXPECT_EQ(format_f64(GetParam().value).view(), GetParam().text);
  EXPECT_EQ(to_compact(Value(GetParam().value)).value(), GetParam().text);
}

// The rows sit on both sides of each layout switch. 9999999999999998.0 is written in full while
// 1e16 takes an exponent; 0.00001 is written in full while 9.999e-6 takes one. Whole numbers keep
// a trailing .0 in the plain layout, and negative zero keeps its sign.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatForm,
    testing::Values(FloatCase{5.0, "5.0"}, FloatCase{0.25, "0.25"}, FloatCase{1e16, "1e16"},
                    FloatCase{1.5e-7, "1.5e-7"}, FloatCase{0.0, "0.0"}, FloatCase{-0.0, "-0.0"},
                    FloatCase{1e-5, "0.00001"}, FloatCase{9.999e-6, "9.999e-6"}, FloatCase{1.2345e-3, "0.0012345"},
                    FloatCase{9999999999999998.0, "9999999999999998.0"}, FloatCase{1e15, "1000000000000000.0"},
                    FloatCase{1.5e16, "1.5e16"}, FloatCase{1700000003000.0, "1700000003000.0"},
                    FloatCase{123.456, "123.456"}, FloatCase{-2.5, "-2.5"}, FloatCase{0.1, "0.1"},
                    FloatCase{1e100, "1e100"}, FloatCase{-1e-100, "-1e-100"}, FloatCase{5e-324, "5e-324"},
                    FloatCase{1.7976931348623157e308, "1.7976931348623157e308"}),
    [](const testing::TestParamInfo<FloatCase>& info) { return vq_test::row_name(info.index, info.param.text); });

TEST(Writer, IntegersAndLiterals) {
  Array a{Value(), Value(true), Value(false), Value(0), Value(std::numeric_limits<std::uint64_t>::max()),
          Value(std::numeric_limits<std::int64_t>::min()), Value(-1)};
  EXPECT_EQ(to_compact(Value(a)).value(), "[null,true,false,0,18446744073709551615,-9223372036854775808,-1]");
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControlBytes) {
  std::string all_controls;
  for (int c = 0; c < 0x20; ++c) all_controls.push_back(static_cast<char>(c));
  // Backspace, tab, newline, form feed and carriage return have two-character escapes; the other
  // control bytes, such as 0x0b, take the six-character form with lowercase hex digits.
  EXPECT_EQ(to_compact(Value(all_controls)).value(),
            "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
            "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d"
            "\\u001e\\u001f\"");
  EXPECT_EQ(to_compact(Value("a\"b\\c/d\x7f" "é€😀")).value(), "\"a\\\"b\\\\c/d\x7f" "é€😀\"");
  // Six bytes per long escape, two for the quotes.
  const std::string six_each(10, '\x01');
  EXPECT_EQ(escaped_size(six_each), 62U);
  EXPECT_EQ(escaped_size(all_controls), to_compact(Value(all_controls)).value().size());
  // One byte for a, two each for the escaped quote and backslash, two for the UTF-8 bytes of é,
  // and two for the enclosing quotes: 1 + 2 + 2 + 2 + 2 = 9.
  EXPECT_EQ(escaped_size("a\"\\é"), 9U);
}

TEST(Writer, SpecialBytesAreFoundAtEveryPositionOfTheWordScan) {
  struct Special {
    std::string raw;
    std::string written;
  };
  const Special specials[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x01", "\\u0001"}, {"\x1f", "\\u001f"},
                              {"\n", "\\n"},   {"é", "é"},       {"\x7f", "\x7f"},     {" ", " "}};
  // Start positions 0 to 19 put the special byte at each offset of an eight-byte word, in the
  // first words as well as later ones. The tails of 0, 1 and 5 bytes vary how much plain text
  // follows, so the byte also lands in a short remainder at the end.
  for (std::size_t pos = 0; pos < 20; ++pos) {
    for (const Special& sp : specials) {
      for (std::size_t tail : {0, 1, 5}) {
        const std::string text = std::string(pos, 'a') + sp.raw + std::string(tail, 'b');
        EXPECT_EQ(to_compact(Value(text)).value(), "\"" + std::string(pos, 'a') + sp.written + std::string(tail, 'b') + "\"")
            << pos << " " << tail;
      }
    }
    // 0xC3 opens a two-byte sequence, so a text that ends there is cut off and must be refused
    // wherever the end falls.
    EXPECT_EQ(to_compact(Value(std::string(pos, 'a') + "\xC3")).error(), WriteError::invalid_utf8) << pos;
  }
}

TEST(Writer, KeysAreEscapedAndMembersKeepTheirOrder) {
  Object o;
  o.push_back("z", 1);
  o.push_back("a\n", Value("x"));
  o.push_back("m", Object());
  EXPECT_EQ(to_compact(Value(o)).value(), R"({"z":1,"a\n":"x","m":{}})");
}

TEST(Writer, PrettyLayout) {
  Object inner;
  inner.push_back("b", Array());
  Object root;
  root.push_back("schemaVersion", 1);
  root.push_back("a", Array{Value(1), Value(inner), Value(Array{Value("x")})});
  root.push_back("c", Object());
  root.push_back("d", 2.0);
  // Each level indents by two spaces, empty arrays and objects stay closed on one line, and no
  // newline follows the last brace.
  EXPECT_EQ(to_pretty(Value(root)).value(),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": 2.0\n"
            "}");
  EXPECT_EQ(to_pretty(Value(Object())).value(), "{}");
  EXPECT_EQ(to_pretty(Value("s")).value(), "\"s\"");
}

TEST(Writer, RefusesWhatJsonCannotHold) {
  EXPECT_EQ(to_compact(Value(std::numeric_limits<double>::quiet_NaN())).error(), WriteError::non_finite_number);
  // The infinity sits inside an array, so the error has to travel out of the nested write.
  EXPECT_EQ(to_compact(Value(Array{Value(-std::numeric_limits<double>::infinity())})).error(),
            WriteError::non_finite_number);
  EXPECT_EQ(to_compact(Value(std::string("ok \xFF"))).error(), WriteError::invalid_utf8);
  // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids although the bytes have the
  // shape of a three-byte sequence. Thirty plain bytes come first, so the check must still work
  // deep in the text.
  EXPECT_EQ(to_compact(Value(std::string(30, 'a') + "\xED\xA0\x80")).error(), WriteError::invalid_utf8);
  Object bad_key;
  // Keys go through the same UTF-8 check as string values, here by way of the pretty form.
  bad_key.push_back(std::string("\xC3"), 1);
  EXPECT_EQ(to_pretty(Value(bad_key)).error(), WriteError::invalid_utf8);
}

TEST(Writer, CappedSinkStopsAtTheFirstWriteThatDoesNotFit) {
  // A plain string whose text, quotes included, fills the cap exactly fits; one byte more is refused.
  constexpr std::size_t kCap = 8388603;
  std::string out;
  StringSink fits(out, kCap);
  // The two quotes count towards the cap, so kCap - 2 letters make exactly kCap bytes.
  ASSERT_TRUE(write_compact(Value(std::string(kCap - 2, 'a')), fits).has_value());
  EXPECT_EQ(out.size(), kCap);
  EXPECT_FALSE(fits.overflowed());

  out.clear();
  StringSink over(out, kCap);
  EXPECT_EQ(write_compact(Value(std::string(kCap - 1, 'a')), over).error(), WriteError::refused);
  EXPECT_TRUE(over.overflowed());
  // The content after a refusal is left open; the test demands just that the cap is not exceeded.
  EXPECT_LE(out.size(), kCap);

  // A refusal in the middle of a container ends the writing with the refusal.
  std::string small;
  StringSink tight(small, 5);
  // The text "[1,2," is exactly five bytes, so the 3 is the first write that does not fit. What
  // was already written stays in the string; a refused write is not rolled back.
  EXPECT_EQ(write_compact(Value(Array{Value(1), Value(2), Value(3)}), tight).error(), WriteError::refused);
  EXPECT_EQ(small, "[1,2,");
}

TEST(Writer, CountingSinkMeasuresTheExactSize) {
  Object o;
  o.push_back("k", Array{Value("a\tb"), Value(1.5), Value(-3), Value()});
  CountingSink count;
  ASSERT_TRUE(write_compact(Value(o), count).has_value());
  // The count covers bytes after escaping: the tab takes two, and the whole text
  // {"k":["a\tb",1.5,-3,null]} comes to 26.
  EXPECT_EQ(count.count, to_compact(Value(o)).value().size());
}

TEST(RoundTrip, CompactAndPrettyReadBackEqual) {
  // 18446744073709551615 is the largest unsigned 64-bit value, so it would not survive a detour
  // through a double or a signed integer.
  auto doc = parse(R"({"b":[1,-2,3.5,-0.0,1e300,"x\u0001\"é😀",true,false,null,{}],"a":{"z":[],"y":{"q":18446744073709551615}}})");
  ASSERT_TRUE(doc.has_value());
  for (const auto& text : {to_compact(*doc).value(), to_pretty(*doc).value()}) {
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, *doc) << text;
  }
}

TEST(RoundTrip, DoublesReadBackBitForBit) {
  // Deterministic spread over every exponent: the written form must always read back as the same double.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  int checked = 0;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps modulo 2^64, which makes this a repeatable generator: each run
    // tests the same bit patterns.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    double d = std::bit_cast<double>(state);
    // Patterns with all exponent bits set are infinities or NaN, which JSON cannot hold. That is
    // about one in 2048, or roughly ten of the 20000, so the floor of 19000 below fails if the
    // loop ever skips far more.
    if (!std::isfinite(d)) continue;
    std::string text(format_f64(d).view());
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // Whole doubles must come back as doubles too, so their text has to carry a decimal point or
    // an exponent.
    ASSERT_NE(back->if_f64(), nullptr) << text;
    // Comparing bits instead of values also tells -0.0 from 0.0, which compare equal as doubles.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(*back->if_f64()), state) << text;
    ++checked;
  }
  EXPECT_GT(checked, 19000);
}

}  // namespace
}  // namespace desktop_core::json
