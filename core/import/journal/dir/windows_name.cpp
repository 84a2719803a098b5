#include "core/import/journal/dir/windows_name.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace desktop_core::import::journal::dir {
namespace {

// Decodes one UTF-8 code point at `i`, advancing it; an invalid sequence yields its first byte as is, which is all
// the checks below need (they look only for ASCII and Latin-1 supplement points).
char32_t next_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80 || i + 1 >= text.size()) {
    ++i;
    return lead;
  }
  const auto cont = static_cast<unsigned char>(text[i + 1]);
  if ((lead & 0xE0) == 0xC0 && (cont & 0xC0) == 0x80) {
    i += 2;
    return (char32_t(lead & 0x1F) << 6) | (cont & 0x3F);
  }
  ++i;
  return lead;
}

bool is_reserved_point(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '/': case '|': case '?': case '*': case '"':
      return true;
    default:
      return false;
  }
}

bool is_device_digit(char32_t c) { return (c >= '0' && c <= '9') || c == 0xB9 || c == 0xB2 || c == 0xB3; }

}  // namespace

bool is_valid_windows_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == ' ' || name.back() == '.') return false;

  std::u32string stem;
  bool in_stem = true;
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_point(name, i);
    if (is_reserved_point(c)) return false;
    if (c == '.') in_stem = false;
    if (in_stem) stem.push_back(c >= 'a' && c <= 'z' ? c - 0x20 : c);
  }
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();

  static constexpr std::array<std::u32string_view, 6> kDevices{U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"};
  for (const auto device : kDevices) {
    if (stem == device) return false;
  }
  if (stem.size() == 4 && (stem.starts_with(U"COM") || stem.starts_with(U"LPT")) && is_device_digit(stem[3])) {
    return false;
  }
  return true;
}

}  // namespace desktop_core::import::journal::dir
