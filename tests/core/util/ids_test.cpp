/*
 * Checks random hex tokens, version 4 UUIDs and the UUID text check. A scripted source stands in
 * for the system's randomness, so that exact output, requested sizes and passed-on errors can be
 * compared; the system source is judged only by form and by two tokens differing. The UUID made
 * from system randomness also goes through the text check, which ties the two together.
 */
#include "core/util/ids.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ids = desktop_core::util::ids;

namespace {

// Repeats a byte pattern; or fails with a code; records the sizes it was asked for.
class ScriptedSource : public ids::RandomSource {
 public:
  explicit ScriptedSource(std::vector<std::uint8_t> pattern, std::optional<std::uint32_t> failure = std::nullopt)
      : pattern_(std::move(pattern)), failure_(failure) {}
  // The interface makes this const, which is why the record of sizes is mutable. A set failure
  // returns before anything is written. The pattern must not be empty when bytes are to be filled,
  // as its size is the divisor.
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override {
    asked.push_back(buffer.size());
    if (failure_) return failure_;
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = pattern_[i % pattern_.size()];
    return std::nullopt;
  }
  mutable std::vector<std::size_t> asked;

 private:
  std::vector<std::uint8_t> pattern_;
  std::optional<std::uint32_t> failure_;
};

}  // namespace

TEST(RandomHex, WritesEachByteAsTwoLowerCaseDigitsHighNibbleFirst) {
  ScriptedSource source({0x00, 0x0f, 0xa5, 0xff});
  auto empty = ids::random_hex(source, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->view(), "");
  // Even for zero bytes the source is asked once, with an empty buffer.
  EXPECT_EQ(source.asked, std::vector<std::size_t>{0});

  auto token = ids::random_hex(source, 32);
  ASSERT_TRUE(token.has_value());
  std::string expected;
  // 32 bytes are eight rounds of the four-byte pattern, at two digits a byte.
  for (int i = 0; i < 8; ++i) expected += "000fa5ff";
  EXPECT_EQ(token->view(), expected);
}

TEST(RandomHex, PassesTheSourceErrorThroughAndAnswersNoToken) {
  ScriptedSource source({1}, 65538);
  auto token = ids::random_hex(source, 32);
  ASSERT_FALSE(token.has_value());
  // The source's code comes back unchanged; the UUID maker below does the same.
  EXPECT_EQ(token.error(), 65538u);
  auto uuid = ids::new_uuid_v4(ScriptedSource({1}, 7));
  ASSERT_FALSE(uuid.has_value());
  EXPECT_EQ(uuid.error(), 7u);
}

TEST(OsRandom, FillsBuffersAndGrantsAnEmptyOne) {
  ids::OsRandom os;
  EXPECT_EQ(os.fill({}), std::nullopt);
  auto a = ids::random_hex(os, 32);
  auto b = ids::random_hex(os, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  // Two 32-byte tokens from a working source are equal with a chance of 1 in 2^256.
  EXPECT_NE(*a, *b);
  auto uuid = ids::new_uuid_v4(os);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_TRUE(ids::checked_uuid_text(*uuid).has_value()) << *uuid;
}

TEST(NewUuidV4, SetsVersionAndVariantBits) {
  EXPECT_EQ(ids::new_uuid_v4(ScriptedSource({0x00})).value(), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(ids::new_uuid_v4(ScriptedSource({0xff})).value(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Byte 6 is cd and becomes 4d, byte 8 is 01 again and becomes 81: the version replaces four
  // bits, the variant only two. The remaining bytes keep the pattern.
  EXPECT_EQ(ids::new_uuid_v4(ScriptedSource({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef})).value(),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(CheckedUuidText, AcceptsVersionsOneToEightWithTheRfcVariantAndNilAndMax) {
  struct Case {
    std::string_view text;
    bool accepted;
  };
  // The first digit of the third group is the version, 1 to 8, and that of the fourth the variant,
  // 8, 9, a or b. Nil and max break both rules and are accepted as whole texts.
  const Case cases[] = {
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},   // upper case, version 1
      {"00000000-0000-0000-0000-000000000000", true},   // nil
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},   // max
      {"123e4567-e89b-42d3-a456-426614174000", true},
      {"123e4567-e89b-82d3-b456-426614174000", true},   // version 8, variant b
      {"123e4567-e89b-42d3-9456-426614174000", true},
      {"123e4567-e89b-02d3-a456-426614174000", false},  // version 0
      {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
      {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
      {"123e4567-e89b-42d3-7456-426614174000", false},  // variant 7
      {"123e4567-e89b-42d3-a456-42661417400", false},   // 35 characters
      {"123e4567-e89b-42d3-a456-4266141740000", false}, // 37 characters
      {"123e4567e-89b-42d3-a456-426614174000", false},  // hyphen misplaced
      {"123e4567-e89b-42d3-a456-42661417400g", false},  // not hex
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", false},  // only the lower-case max is special
      {"", false},
  };
  for (const Case& c : cases) {
    auto checked = ids::checked_uuid_text(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    if (checked) {
      // The text comes back as given: the upper-case row is not turned into lower case.
      EXPECT_EQ(*checked, c.text);
    }
  }
}
