/*
 * Exercises reads under a shared lock: one thread publishes 200 vectors while the test copies the
 * current one, and each copy must hold a single value throughout.
 */
#include "core/util/sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vsync = desktop_core::util::sync;

TEST(ReadLockedValue, CopiesAWholePublishedValueWhileWritersReplaceIt) {
  vsync::RwLocked<std::vector<int>> published(std::vector<int>(100, 0));
  std::thread writer([&] {
    for (int round = 1; round <= 200; ++round) published.publish(std::vector<int>(100, round));
  });
  for (int i = 0; i < 200; ++i) {
    std::vector<int> copy = vsync::read_locked_value(published);
    ASSERT_EQ(copy.size(), 100u);
    for (int v : copy) ASSERT_EQ(v, copy.front());  // never a mixture of two publications
  }
  // Joining first makes round 200 the last publication, so the final read has one possible answer.
  writer.join();
  EXPECT_EQ(vsync::read_locked_value(published).front(), 200);

  std::shared_mutex mutex;
  std::string guarded = "state";
  EXPECT_EQ(vsync::read_locked_value(mutex, guarded), "state");
}
