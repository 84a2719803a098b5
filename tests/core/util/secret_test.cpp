/*
 * Checks that a secret byte buffer leaves nothing behind in its storage, never prints its content
 * through fmt, streams, GoogleTest or the log, and behaves as an ordinary value when copied, moved
 * and compared.
 */
#include "core/util/secret.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "tests/support/log_capture.hpp"

using desktop_core::util::secret::SecretBytes;

TEST(SecretBytes, WipeZeroesTheWholeCapacityAndResizeWipesWhatIsCutOff) {
  SecretBytes secret(std::string_view("hunter2-and-more"));
  // Pointer and capacity are taken before the resize, so the loops inspect the original storage.
  // After "hunter" is kept, every byte from index 6 up to the capacity must be zero, not only the
  // ten cut off.
  const std::uint8_t* storage = secret.data();
  const std::size_t capacity = secret.capacity();
  secret.resize(6);
  EXPECT_EQ(secret.view(), "hunter");
  for (std::size_t i = 6; i < capacity; ++i) EXPECT_EQ(storage[i], 0) << i;
  secret.wipe();
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.capacity(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(storage[i], 0) << i;
}

TEST(SecretBytes, PrintsRedactedEverywhere) {
  SecretBytes secret(std::string_view("token-value"));
  EXPECT_EQ(fmt::format("{}", secret), "<redacted>");
  std::ostringstream out;
  out << secret;
  EXPECT_EQ(out.str(), "<redacted>");
  EXPECT_EQ(testing::PrintToString(secret), "<redacted>");

  vq_test::LogCapture logs;
  VQ_INFO("desktop_core::util::secret", "token made", {"token", desktop_core::log::Redacted(secret)});
  EXPECT_TRUE(logs.contains("INFO desktop_core::util::secret: token made token=<redacted>"))
      << testing::PrintToString(logs.lines());
}

TEST(SecretBytes, ComparesByLengthAndBytesAndCopiesIndependently) {
  SecretBytes a(std::string_view("abc"));
  SecretBytes b = a;
  EXPECT_EQ(a, b);
  // A copy that shared storage would change a as well, and the next comparison would then find
  // them equal.
  b[2] = 'd';
  EXPECT_NE(a, b);
  EXPECT_NE(a, SecretBytes(std::string_view("ab")));
  EXPECT_EQ(SecretBytes(), SecretBytes(std::size_t{0}));
  SecretBytes moved = std::move(a);
  EXPECT_EQ(moved.view(), "abc");
}
