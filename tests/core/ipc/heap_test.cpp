#include "core/ipc/heap.hpp"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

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

// The arenas glibc has made so far, from its own report of them.
int arena_count() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  malloc_info(0, out);
  std::fclose(out);
  int count = 0;
  for (std::string_view rest(text, size); (rest.find("<heap nr=") != std::string_view::npos);) {
    rest.remove_prefix(rest.find("<heap nr=") + 1);
    ++count;
  }
  std::free(text);
  return count;
}

// glibc gives each new thread an arena of its own while it is under its limit; capped, threads that all hold
// memory at once still make no more arenas than the cap.
TEST(Heap, ThreadsShareTheCappedArenas) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's";
#endif
  const int before = arena_count();
  ASSERT_TRUE(heap::share_arenas());
  constexpr int kThreads = 8;
  std::latch all_hold(kThreads);
  std::latch counted(1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto held = std::make_unique<char[]>(4096);
      held[0] = 1;
      all_hold.count_down();
      counted.wait();
    });
  }
  all_hold.wait();
  EXPECT_LE(arena_count(), std::max(before, heap::kArenas));
  counted.count_down();
}

}  // namespace
