#include "core/net/push_capped.hpp"

#include <gtest/gtest.h>

#include <vector>

using desktop_core::net::http::push_capped;

TEST(PushCapped, AppendsUpToTheLimitAndRefusesPastItWithoutChange) {
  std::vector<std::uint8_t> buffer;
  const std::vector<std::uint8_t> six(6, 1), four(4, 2), one(1, 3);
  EXPECT_TRUE(push_capped(buffer, six, 10));
  EXPECT_TRUE(push_capped(buffer, four, 10));
  EXPECT_FALSE(push_capped(buffer, one, 10));
  EXPECT_EQ(buffer.size(), 10u);
  EXPECT_LE(buffer.capacity(), 10u);
  EXPECT_EQ(buffer[5], 1);
  EXPECT_EQ(buffer[9], 2);
  EXPECT_TRUE(push_capped(buffer, {}, 10));
}

TEST(PushCapped, GrowthDoublesButNeverReservesPastTheLimit) {
  std::vector<std::uint8_t> buffer;
  const std::vector<std::uint8_t> chunk(3, 0);
  ASSERT_TRUE(push_capped(buffer, chunk, 100));
  EXPECT_EQ(buffer.capacity(), 3u);  // the needed length beats twice an empty capacity
  ASSERT_TRUE(push_capped(buffer, chunk, 100));
  EXPECT_EQ(buffer.capacity(), 6u);
  ASSERT_TRUE(push_capped(buffer, chunk, 8 + 1));
  EXPECT_EQ(buffer.capacity(), 9u);  // twice would be 12: held at the limit

  std::vector<std::uint8_t> past(12, 0);  // a buffer already past the limit has no room
  EXPECT_FALSE(push_capped(past, chunk, 10));
  EXPECT_TRUE(push_capped(past, {}, 10));
  EXPECT_EQ(past.size(), 12u);
}
