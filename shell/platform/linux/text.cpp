/*
 * Walks UTF-8 strictly, one code point at a time: valid_utf8, code_points and, through it,
 * has_control all rest on decode, which moves the index only when a sequence is well formed.
 */
#include "shell/platform/linux/text.hpp"

namespace velquarin_desktop_lib::platform::linux_ports::text {

namespace {

// Decodes one code point at i; false for a malformed sequence.
bool decode(std::string_view s, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t extra = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  // C0 and C1 are left out because they could only begin overlong forms, so the check below needs
  // no two-byte case.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    c = b0 & 0x07;
  } else {
    return false;
  }
  // The last continuation byte is at i + extra, which must be inside the text.
  if (i + extra >= s.size()) return false;
  for (std::size_t k = 1; k <= extra; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    c = (c << 6) | (b & 0x3F);
  }
  if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF)) {
    return false;
  }
  out = c;
  i += extra + 1;
  return true;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  char32_t c = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    if (!decode(bytes, i, c)) return false;
  }
  return true;
}

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  char32_t c = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    // A malformed sequence ends the list; the code points before it are kept, and has_control
    // looks at those alone.
    if (!decode(utf8, i, c)) break;
    out.push_back(c);
  }
  return out;
}

bool has_control(std::string_view utf8) {
  for (const char32_t c : code_points(utf8)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports::text
