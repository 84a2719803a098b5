#pragma once

// The copy of the JSON writers' sinks: most of their writes are a few bytes (punctuation, escapes), which two
// overlapping word moves copy without a call.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace desktop_core::util {

// Copies `n` bytes from `src` to `dst`; the two ranges must not overlap.
inline void copy_small(void* dst, const void* src, std::size_t n) {
  auto* to = static_cast<unsigned char*>(dst);
  const auto* from = static_cast<const unsigned char*>(src);
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace desktop_core::util
