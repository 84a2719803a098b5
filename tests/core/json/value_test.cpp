/*
 * Checks the JSON value type on its own: which number form a constructor picks, how copies and
 * moves behave, and how object members are edited and sorted. Documents are built by hand or with
 * the reader, and the compact writer turns results back into text so that member order shows in
 * the comparison. Each test makes its own values, so no state or order is shared between them.
 */
#include "core/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace desktop_core::json {
namespace {

TEST(Value, NumberFormsStayApart) {
  EXPECT_EQ(Value(5).kind(), Kind::u64);
  EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::u64);  // non-negative integers have one form
  EXPECT_EQ(Value(-5).kind(), Kind::i64);
  EXPECT_EQ(Value(5.0).kind(), Kind::f64);
  EXPECT_EQ(Value(std::uint8_t{7}).kind(), Kind::u64);
  EXPECT_EQ(Value(true).kind(), Kind::boolean);
  EXPECT_EQ(Value("x").kind(), Kind::string);
  EXPECT_NE(Value(5), Value(5.0));
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(-5).to_f64(), -5.0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the conversion rounds to the even
  // neighbour 9007199254740992 instead of answering empty.
  EXPECT_EQ(Value(std::uint64_t{9007199254740993ULL}).to_f64(), 9007199254740992.0);
  EXPECT_FALSE(Value("5").to_f64().has_value());
}

TEST(Value, CopiesAreDeepAndMovesMayTakeFromInside) {
  Value doc = parse(R"({"a":[1,"long string beyond the small buffer",{"b":null}],"c":2.5})").value();
  Value copy = doc;
  EXPECT_EQ(copy, doc);
  (*copy.find("a")->if_array())[1] = Value(true);
  EXPECT_NE(copy, doc);
  EXPECT_EQ(*(*doc.find("a")->if_array())[1].if_string(), "long string beyond the small buffer");

  // Replacing a value by one of its own children.
  Value inner = doc;
  // The source lives inside the target, so the assignment has to take the child out before it
  // releases the old contents.
  inner = std::move(*inner.find("a"));
  ASSERT_NE(inner.if_array(), nullptr);
  EXPECT_EQ(inner.if_array()->size(), 3U);
  inner = std::move((*inner.if_array())[2]);
  EXPECT_EQ(to_compact(inner).value(), R"({"b":null})");
  inner = *inner.find("b");
  EXPECT_TRUE(inner.is_null());

  Value moved = std::move(copy);
  EXPECT_EQ(moved.kind(), Kind::object);
  copy = Value("reused after the move");
  EXPECT_EQ(*copy.if_string(), "reused after the move");
}

TEST(Value, ObjectEditingKeepsPositionsAndKeysUnique) {
  Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("b", 3);
  EXPECT_EQ(to_compact(Value(o)).value(), R"({"b":3,"a":2})");
  EXPECT_TRUE(o.erase("b"));
  EXPECT_FALSE(o.erase("b"));
  EXPECT_EQ(o.find("b"), nullptr);
  ASSERT_NE(o.find("a"), nullptr);
  EXPECT_EQ(*o.find("a")->if_u64(), 2U);

  Value v(o);
  EXPECT_NE(v.find("a"), nullptr);
  EXPECT_EQ(Value(Array()).find("a"), nullptr);
}

TEST(Value, SortMembersOrdersEveryObjectByKeyBytes) {
  Options as_read;
  as_read.order = MemberOrder::as_read;
  auto v = parse(R"({"type":"relay-open-grant","reqId":"r","channel":3,"nested":[{"é":1,"b":2,"B":3}]})", as_read);
  ASSERT_TRUE(v.has_value());
  // Bytes decide, not letters: B is 0x42, b is 0x62 and é starts with 0xC3. The object inside the
  // array is sorted too.
  sort_members(*v);
  EXPECT_EQ(to_compact(*v).value(), R"({"channel":3,"nested":[{"B":3,"b":2,"é":1}],"reqId":"r","type":"relay-open-grant"})");
}

}  // namespace
}  // namespace desktop_core::json
