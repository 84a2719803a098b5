#include "core/ipc/heap.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace heap = desktop_core::ipc::heap;

std::size_t mapped_bytes() { return mallinfo2().hblkhd; }

// The checks of one fresh process: what the earlier tests of this binary left in the heap's free lists would serve
// the large block without a mapping. Answers what failed, empty when nothing did.
std::string large_blocks_fault() {
  if (!heap::return_large_blocks()) return "the thresholds were not set";
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = mapped_bytes();
    auto large = std::make_unique<char[]>(8u << 20);
    if (mapped_bytes() < before + (8u << 20)) return "round " + std::to_string(round) + ": the large block is not mapped";
    large.reset();
    if (mapped_bytes() >= before + (8u << 20)) return "round " + std::to_string(round) + ": its free kept the mapping";
    // Below the threshold a block comes from a heap, where the link reuses it at speed.
    auto mid = std::make_unique<char[]>(heap::kLargeBlock / 2);
    if (mapped_bytes() >= before + heap::kLargeBlock / 2) {
      return "round " + std::to_string(round) + ": a block below the threshold is mapped";
    }
  }
  return {};
}

// Without the fixed threshold, freeing the first large block would raise it, and the next one would come from
// a heap that keeps it after its free.
TEST(Heap, LargeBlocksStayMappedAfterALargeFree) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  // A process of its own (the binary started again for this test alone), whatever ran before in this one.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string fault = large_blocks_fault();
        std::fprintf(stderr, "%s\n", fault.empty() ? "mapped as expected" : fault.c_str());
        std::exit(fault.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "mapped as expected");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
