#include "core/ipc/heap.hpp"

#include <malloc.h>

namespace desktop_core::ipc::heap {

bool return_large_blocks() { return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) == 1; }

}  // namespace desktop_core::ipc::heap
