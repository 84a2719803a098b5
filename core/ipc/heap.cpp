#include "core/ipc/heap.hpp"

#include <malloc.h>

namespace desktop_core::ipc::heap {

bool return_large_blocks() {
  // Setting the threshold also stops glibc from moving the trim threshold with it; it is set here to what glibc
  // itself would pair with this threshold, so that freeing a block below it does not hand the top of a heap back
  // to the system only to fault it in again for the next one.
  const bool mapped = mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kLargeBlock)) == 1;
  return mapped && trimmed;
}

void release_free_memory() { (void)malloc_trim(0); }

}  // namespace desktop_core::ipc::heap
