#include "core/import/journal/dir/windows_name.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/util/utf8.hpp"

namespace desktop_core::import::journal::dir {
namespace {

// Decodes one UTF-8 code point at `i`, advancing it. Every well-formed sequence is taken whole, so that the
// continuation bytes of a longer one are never read as points of their own (they would look like C1 controls);
// a byte that starts no well-formed sequence is none.
std::optional<char32_t> next_point(std::string_view text, std::size_t& i) {
  const auto scalar = util::utf8::decode_at(text, i);
  i += scalar.length;
  if (scalar.value == util::utf8::kReplacement && scalar.length == 1) return std::nullopt;
  return scalar.value;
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
    const auto point = next_point(name, i);
    // A name that is not UTF-8 is no Windows name: Windows names are Unicode text.
    if (!point || is_reserved_point(*point)) return false;
    const char32_t c = *point;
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
