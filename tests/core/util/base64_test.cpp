// The strict Base64 form: one accepted text per byte sequence, decoded in one pass.

#include "core/util/base64.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace b64 = desktop_core::util::base64;

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string text(b64::encoded_size(bytes.size()), '\0');
  b64::encode_into(bytes, text.data());
  return text;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  const auto size = b64::strict_decoded_size(text);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> out(*size);
  if (!b64::decode_strict_into(text, out)) return std::nullopt;
  return out;
}

TEST(Base64Strict, TheRulesCases) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> bytes;
  };
  const Case cases[] = {
      {"", ""},     {"QQ==", "A"},   {"QUI=", "AB"}, {"QUJD", "ABC"},  {"QUJDRA==", "ABCD"},
      {"QQ", {}},   {"QR==", {}},    {"QUJ=", {}},   {"QQ==QQ==", {}}, {"Q===", {}},
      {"====", {}}, {"QQ=A", {}},    {"QU JD", {}},  {"QUJD\n", {}},   {"QUJ-", {}},
      {"QUJ_", {}}, {"QUJDRA=", {}}, {"=QUJ", {}},   {"QUI=QUJD", {}},
  };
  for (const Case& c : cases) {
    const auto decoded = decode(c.text);
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
      continue;
    }
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
  }
}

// Every possible last group (two symbols and "==", three and "=", four): accepted exactly when it is the
// encoding of what it decodes to.
TEST(Base64Strict, EveryLastGroupIsAcceptedOnlyAsTheEncodingOfItsBytes) {
  const std::string symbols = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  std::size_t accepted = 0;
  for (char a : symbols) {
    for (char b : symbols) {
      for (char c : symbols) {
        const std::string texts[] = {std::string{a, b, c, '='}, std::string{a, b, '=', '='},
                                     std::string{"QUJD"} + a + b + c + '='};
        for (const std::string& text : texts) {
          const auto decoded = decode(text);
          if (decoded) {
            ++accepted;
            EXPECT_EQ(encode(*decoded), text);
          }
        }
      }
    }
  }
  // Of the short and the long forms each: 64 * 64 * 16 groups of one "=", and 64 * 4 of two (met again as a third
  // symbol "=" of the first form); of two "=" written out, 64 * 4 once for each of the 65 third symbols.
  EXPECT_EQ(accepted, 2u * (64 * 64 * 16 + 64 * 4) + 65u * 64 * 4);
}

TEST(Base64Strict, EverySequenceReadsBackFromItsEncoding) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = encode(bytes);
    EXPECT_EQ(b64::strict_decoded_size(text), bytes.size());
    EXPECT_EQ(decode(text), bytes) << text;
    bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64Strict, AnOutputOfAnotherSizeIsRefused) {
  std::vector<std::uint8_t> out(2);
  EXPECT_FALSE(b64::decode_strict_into("QUJD", out));
  EXPECT_FALSE(b64::strict_decoded_size("QUJ"));
}

}  // namespace
