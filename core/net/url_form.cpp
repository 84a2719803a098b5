// The application/x-www-form-urlencoded parser and serialiser of the URL standard.

#include <cstdint>

#include "core/net/url.hpp"

namespace desktop_core::net::url {
namespace {

// The test that must pass before hex_value is called, since that function gives a meaningless
// number for other characters.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Writes one code point as one to four bytes, without checking for surrogates or values above
// 0x10FFFF; well_formed passes only values it has checked. U+20AC takes the three-byte branch and
// becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    out.push_back(static_cast<char>(scalar));
  } else if (scalar < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else if (scalar < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
  }
}

// The Encoding Standard's UTF-8 decoder (no BOM handling): each maximal ill-formed run is one U+FFFD.
std::string well_formed(std::string_view bytes) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  std::string out;
  out.reserve(bytes.size());
  std::uint32_t scalar = 0;
  int needed = 0;
  int seen = 0;
  // The range allowed for the next continuation byte. Some lead bytes narrow it for the byte right
  // after them, and it is widened again once that byte is accepted.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1, scalar = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // After E0, a byte below A0 would spell a value that fits in two bytes; after ED, one
        // above 9F would spell a surrogate.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, scalar = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // Likewise, F0 needs at least 90 to exceed the three-byte range, and F4 at most 8F to stay
        // within U+10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3, scalar = b & 0x07u;
      } else {
        append_utf8(out, kReplacement);
      }
      continue;
    }
    if (b < lower || b > upper) {
      // The run ends before this byte, which starts afresh.
      needed = seen = 0, scalar = 0, lower = 0x80, upper = 0xBF;
      append_utf8(out, kReplacement);
      // Undoes the loop's increment so the same byte is read again as a possible lead: E2 82 41
      // gives U+FFFD and then "A". A lead byte came before, so i is at least 1 here.
      --i;
      continue;
    }
    lower = 0x80, upper = 0xBF;
    scalar = (scalar << 6) | (b & 0x3Fu);
    if (++seen == needed) {
      append_utf8(out, scalar);
      needed = seen = 0, scalar = 0;
    }
  }
  // Text that stops in the middle of a sequence still yields one replacement character.
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

// "+" as a space, then the %XX escapes, then the bytes read as UTF-8.
std::string form_decoded(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Tested on the raw text, so an escaped plus, "%2B", remains a plus and does not turn into a
    // space.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Must wait until every escape is undone, because one character can span several of them:
  // "%C3%A9" is a single letter.
  return well_formed(bytes);
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char ch : text) {
    // Unsigned, so that bytes from 0x80 up shift to a table index between 0 and 15 rather than a
    // negative one.
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

}  // namespace

// Splits on the separators before decoding, so "%26" and "%3D" end up inside a name or value.
// "a=1&&b" gives a with "1" and b with an empty value; order and duplicates are kept.
std::vector<FormPair> parse_form(std::string_view text) {
  std::vector<FormPair> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    // When no "&" is left this becomes size + 1, which ends the loop; the empty piece after a
    // trailing "&" is visited and skipped.
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first "=" divides, so "a=b=c" has the value "b=c". Without one, the whole piece is
    // the name.
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.push_back(FormPair{form_decoded(name), form_decoded(value)});
  }
  return pairs;
}

std::string serialize_form(const std::vector<FormPair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FormPair& pair = pairs[i];
    if (i > 0) out.push_back('&');
    append_form_encoded(out, pair.name);
    // Written even for an empty value, so a pair with both parts empty becomes "=", which
    // parse_form reads back as a pair.
    out.push_back('=');
    append_form_encoded(out, pair.value);
  }
  return out;
}

}  // namespace desktop_core::net::url
