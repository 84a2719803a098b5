#pragma once

// Reading text that may not be UTF-8 without refusing it: one scalar value at a time, a byte that does not start a
// well-formed sequence (overlong forms, surrogates and values above U+10FFFF included) standing for one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace desktop_core::util::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Scalar {
  char32_t value;
  std::size_t length;  // the bytes it took: 1 for a replaced byte
};

// The scalar value at text[i..]; `i` must be below text.size().
Scalar decode_at(std::string_view text, std::size_t i);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void encode(char32_t c, std::string& out);

// The text with every byte that breaks UTF-8 replaced by U+FFFD; valid text comes back unchanged.
std::string lossy(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary (before a byte that
// is not a UTF-8 continuation byte).
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) noexcept;

}  // namespace desktop_core::util::utf8
