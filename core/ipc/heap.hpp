#pragma once

// How the process's allocator treats the large buffers that the worker link passes around (messages of up to
// 8 MiB, their parsed values and their frames).

#include <cstddef>

namespace desktop_core::ipc::heap {

// Blocks of at least this size are mapped from the system one by one and go back to it when freed.
inline constexpr std::size_t kLargeBlock = 2u << 20;

// Fixes glibc's mmap threshold at kLargeBlock. Left to itself, glibc raises the threshold to the size of the
// largest mapped block freed so far (up to 32 MiB): after the first 8 MiB message, later ones come from the
// heaps of the threads' arenas, spread over every runtime thread, and those heaps keep the memory after the
// messages are gone. A fixed threshold keeps the large blocks mapped, so what a burst of large messages held
// is given back as soon as they are freed; the smaller buffers that the link reuses at speed (1 MiB messages)
// stay below it.
//
// Call it once at process start, before other threads run. It answers whether the allocator took the setting.
bool return_large_blocks();

// Hands every heap's free pages back to the system. The trim threshold above keeps up to twice kLargeBlock free
// at the top of each thread's heap while the link is busy; once the process comes to rest (its start done, its
// window painted) that memory, and what the start itself freed, is of no use to it. Takes about as long as a
// walk over the heaps: call it where a few milliseconds do not matter.
void release_free_memory();

}  // namespace desktop_core::ipc::heap
