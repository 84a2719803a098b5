/*
 * Converts between UTF-8 and UTF-16 one scalar value at a time, leaning on utf8 for decoding and
 * encoding. Both conversions give up at the first malformed sequence, while unit_count() keeps
 * counting past it.
 */
#include "core/util/utf16.hpp"

#include "core/util/utf8.hpp"

namespace desktop_core::util::utf16 {

std::optional<std::u16string> from_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = utf8::decode_at(text, i);
    // A genuine U+FFFD in the text takes three bytes, so with length 1 it can only mean a
    // malformed byte.
    if (scalar.value == utf8::kReplacement && scalar.length == 1) return std::nullopt;
    if (scalar.value >= 0x10000) {
      const char32_t v = scalar.value - 0x10000;
      // U+1F600 leaves v = 0xF600, giving the pair 0xD83D, 0xDE00.
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar.value));
    }
    i += scalar.length;
  }
  return out;
}

std::optional<std::string> to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    char32_t value = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      value = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      // The low surrogate is consumed here; otherwise the next round would refuse it as a lone
      // one.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    utf8::encode(value, out);
  }
  return out;
}

std::size_t unit_count(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = utf8::decode_at(text, i);
    units += scalar.value >= 0x10000 ? 2 : 1;
    i += scalar.length;
  }
  return units;
}

}  // namespace desktop_core::util::utf16
