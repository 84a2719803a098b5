#include "core/ipc/read_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using desktop_core::ipc::read_pool::ReadPool;

// A block comes back only once every holder let it go; what is kept stays within its bound; and a block let go
// after its pool is gone is simply freed.
TEST(ReadPool, HeldBlocksAreNeverHandedOutAgainAndKeptOnesStayWithinTheBound) {
  auto pool = std::make_unique<ReadPool>(4096, 2);
  std::shared_ptr<char[]> first = pool->acquire();
  std::shared_ptr<char[]> copy = first;  // a check still looking at it
  const char* memory = first.get();
  first.reset();
  EXPECT_EQ(pool->kept(), 0u);
  std::shared_ptr<char[]> second = pool->acquire();
  EXPECT_NE(second.get(), memory);
  copy.reset();
  EXPECT_EQ(pool->kept(), 1u);
  EXPECT_EQ(pool->acquire().get(), memory);  // taken and let go at once: kept again

  std::vector<std::shared_ptr<char[]>> many;
  for (int i = 0; i < 5; ++i) many.push_back(pool->acquire());
  many.clear();
  EXPECT_EQ(pool->kept(), 2u);

  std::shared_ptr<char[]> outlives = pool->acquire();
  pool.reset();
  outlives.reset();  // freed, with no pool to go back to (the sanitizer build checks the memory)
}

}  // namespace
