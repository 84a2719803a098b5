#pragma once

// The copy of the JSON writers' sinks: most of their writes are a few bytes (punctuation, escapes), which two
// overlapping word moves copy without a call.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace desktop_core::util {

namespace detail {
// The first and the last word of `n` bytes, sizeof(Word) <= n <= 2 * sizeof(Word): together they cover all.
template <class Word>
inline void copy_two_words(unsigned char* to, const unsigned char* from, std::size_t n) {
  Word first;
  Word last;
  std::memcpy(&first, from, sizeof(Word));
  std::memcpy(&last, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(to, &first, sizeof(Word));
  std::memcpy(to + n - sizeof(Word), &last, sizeof(Word));
}
}  // namespace detail

// Copies `n` bytes from `src` to `dst`; the two ranges must not overlap.
inline void copy_small(void* dst, const void* src, std::size_t n) {
  auto* to = static_cast<unsigned char*>(dst);
  const auto* from = static_cast<const unsigned char*>(src);
  if (n > 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    detail::copy_two_words<std::uint64_t>(to, from, n);
  } else if (n >= 4) {
    detail::copy_two_words<std::uint32_t>(to, from, n);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
}

}  // namespace desktop_core::util
