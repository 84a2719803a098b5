#include "core/ipc/heap.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

namespace heap = desktop_core::ipc::heap;

std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// Without the fixed threshold, freeing the first large block would raise it, and the next one would come from
// a heap that keeps it after its free.
TEST(Heap, LargeBlocksStayMappedAfterALargeFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  ASSERT_TRUE(heap::return_large_blocks());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = mapped_bytes();
    auto large = std::make_unique<char[]>(8u << 20);
    EXPECT_GE(mapped_bytes(), before + (8u << 20));
    large.reset();
    EXPECT_LT(mapped_bytes(), before + (8u << 20));
    // Below the threshold a block comes from a heap, where the link reuses it at speed.
    auto mid = std::make_unique<char[]>(heap::kLargeBlock / 2);
    EXPECT_LT(mapped_bytes(), before + heap::kLargeBlock / 2);
  }
}

}  // namespace
