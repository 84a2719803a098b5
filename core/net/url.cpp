/*
 * Reads URL text into normalised, already percent-encoded parts, and converts between form-encoded
 * text and name/value pairs. A URL passes through a UTF-8 check, a clean-up and the scheme; then a
 * special scheme gets an authority, a checked host, a port and a path with its dot segments
 * resolved, while another scheme keeps its path as opaque text. The serialised text is put
 * together last, from the stored parts, so it always agrees with them. The form half shares the
 * percent encoder and decoder with the URL half but is otherwise independent of it. Nothing is
 * kept between calls.
 */
#include "core/net/url.hpp"

#include <cstdint>
#include <vector>

#include "core/json/reader.hpp"

namespace desktop_core::net::url {
namespace {

using Answer = std::expected<Url, UrlError>;

// --- percent-encode sets, as predicates on one byte of UTF-8 (every byte of a multi-byte character is above
// 0x7E and so always encoded) ---

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// "#" is not in this set because a fragment starts after the first one: in "a#b#c" the second "#"
// stays as it is.
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
// Only the query of a special scheme encodes the apostrophe; an opaque URL's query keeps it.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// "%" is in none of the URL sets, so an escape already in the text passes through: "%2F" stays
// "%2F" and does not become "%252F".
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range from "[" to "^" also takes in "\" and "]". With ":" and "@" encoded, neither can be
// mistaken for a separator once the parts are joined again.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

// Works byte by byte, so a two-byte character gives two escapes: C3 A9 becomes "%C3%A9". The cast
// to unsigned matters where char is signed, as a high byte would otherwise be a negative index
// into the digits.
template <class Set>
void append_encoded(std::string& out, std::string_view text, Set in_set) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
}

template <class Set>
std::string encoded(std::string_view text, Set in_set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, in_set);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Needs a character that is_hex accepts; it does no check itself. "F" is lowered to "f" and gives
// 5 + 10 = 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// 0 stands for "no default port". parse() asks only for special schemes other than "file", which
// all have one, so an explicit port 0 is never taken for a default.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// The input after the standard's clean-up: no leading or trailing C0 control or space, no tab or newline.
std::string cleaned(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  // Tabs and line breaks are dropped wherever they stand, so a scheme broken across two lines
  // still reads as one word. Inner spaces stay, for the part that holds them to encode, keep or
  // refuse.
  for (std::size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Applied after percent-decoding, so a separator cannot be slipped in as an escape: "a%2Fb"
// decodes to "a/b" and is refused. "%" itself is listed, which refuses whatever escape is left
// after the one decoding pass.
bool is_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Always gives at least one part, even for empty text, which is what lets callers use back()
// unchecked. "a." gives "a" and an empty part. The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The standard's "ends in a number" test of a domain.
bool ends_in_number(std::string_view domain) {
  // One trailing dot is ignored, so "1.2.3.4." counts as numeric. A true answer commits
  // special_host() to an IPv4 address: "example.0x1" ends in a number and is then refused, not
  // kept as a name.
  std::vector<std::string_view> parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2))
      if (!is_hex(c)) return false;
    return true;
  }
  return false;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hex (0x); saturates well above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix needs two characters, so a lone "0" is decimal zero. "0x" with no digits after it
  // is also zero, and "010" is 8.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      digit = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c) || static_cast<unsigned>(c - '0') >= radix) return std::nullopt;
      digit = static_cast<unsigned>(c - '0');
    }
    value = value * radix + digit;
    // The cap keeps a long run of digits from wrapping round to a small, acceptable number: 2^40
    // times 16 plus 15 still fits 64 bits, and 2^40 is above the largest bound ipv4_host() allows.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::optional<std::string> ipv4_host(std::string_view text) {
  std::vector<std::string_view> parts = split(text, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // With n parts the last has 5 - n bytes to fill: below 2^32 when alone, below 2^24 after one
  // other part, below 256 as the fourth.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// --- the form parser and serialiser ---

void append_utf8(std::string& out, std::uint32_t scalar) {
  // Expects a scalar value no higher than U+10FFFF and no surrogate; it checks neither, and
  // well_formed() keeps to both. U+00E9 takes the second branch and gives C3 A9.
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
  // The range allowed for the next continuation byte. A lead byte may narrow it for the second
  // byte only; it is widened again as soon as that byte is accepted.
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
        // After E0, a second byte below A0 would be an overlong form; after ED, one above 9F would
        // be a surrogate. The F0 and F4 cases below likewise shut out overlong forms and values
        // above U+10FFFF.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2, scalar = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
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
      // Cancels the loop's increment so that the byte is read again as a possible lead. needed is
      // 0 by now, so the second reading consumes it and the loop moves on: E2 82 41 gives one
      // U+FFFD and then "A".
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
  // The text ended inside a character; the unfinished run still counts as one replacement.
  if (needed != 0) append_utf8(out, kReplacement);
  return out;
}

// "+" as a space, then the %XX escapes, then the bytes read as UTF-8.
std::string form_decoded(std::string_view text) {
  // "+" must be replaced before the escapes are decoded, or an escaped plus would turn into a
  // space as well: "a+b%2Bc" has to read as "a b+c".
  std::string spaced(text);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return well_formed(percent_decode(spaced));
}

// The form serialiser's set: every byte but the letters, digits, "*", "-", ".", "_" (a space is written "+").
bool in_form_set(unsigned char c) {
  return !(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
           c == '_');
}

// Cuts the text at its spaces because in_form_set would encode them as "%20". "a b&c" becomes
// "a+b%26c".
void append_form_encoded(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t space = text.find(' '); space != std::string_view::npos; space = text.find(' ', from)) {
    append_encoded(out, text.substr(from, space - from), in_form_set);
    out.push_back('+');
    from = space + 1;
  }
  append_encoded(out, text.substr(from), in_form_set);
}

// The host of a special URL: a lower-case ASCII domain or a dotted IPv4 address.
std::expected<std::string, UrlError> special_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') return std::unexpected(UrlError::unsupported);
  // Decoding comes before lower-casing and the checks, so they see the real characters:
  // "%45xample.com" ends up as "example.com".
  std::string domain = percent_decode(text);
  if (!json::is_valid_utf8(domain)) return std::unexpected(UrlError::invalid);
  // Valid UTF-8 outside ASCII is a name this reader does not convert, hence unsupported rather
  // than invalid. The "xn--" labels below get the same answer, and lower-casing first means "XN--"
  // is caught too.
  for (char c : domain)
    if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(UrlError::unsupported);
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return std::unexpected(UrlError::invalid);
  for (char c : domain)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::unexpected(UrlError::invalid);
  for (std::string_view label : split(domain, '.'))
    if (label.starts_with("xn--")) return std::unexpected(UrlError::unsupported);
  if (ends_in_number(domain)) {
    auto address = ipv4_host(domain);
    if (!address) return std::unexpected(UrlError::invalid);
    return std::move(*address);
  }
  return domain;
}

// Segments arrive here already encoded, but an escape in the input is left alone by the encoder,
// so an escaped dot has to be recognised in either letter case.
bool is_single_dot(std::string_view segment) { return segment == "." || ascii_iequal(segment, "%2e"); }
bool is_double_dot(std::string_view segment) {
  return segment == ".." || ascii_iequal(segment, ".%2e") || ascii_iequal(segment, "%2e.") ||
         ascii_iequal(segment, "%2e%2e");
}

// The path of a special URL, from the text between the authority and the query or fragment (empty, or starting
// with "/" or "\").
std::string special_path(std::string_view text) {
  std::vector<std::string> segments;
  // An empty path becomes one empty segment and so is written as "/"; the path of a special URL is
  // never empty.
  if (text.empty()) {
    segments.emplace_back();
  } else {
    text.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < text.size() && text[end] != '/' && text[end] != '\\') ++end;
      const bool at_separator = end < text.size();
      const std::string segment = encoded(text.substr(start, end - start), in_path_set);
      if (is_double_dot(segment)) {
        // Going up from the root is no error: "/../a" gives "/a".
        if (!segments.empty()) segments.pop_back();
        // A dot segment at the very end leaves an empty segment, which keeps the closing slash:
        // "/a/b/.." gives "/a/" and not "/a".
        if (!at_separator) segments.emplace_back();
      } else if (is_single_dot(segment)) {
        if (!at_separator) segments.emplace_back();
      } else {
        segments.push_back(segment);
      }
      if (!at_separator) break;
      start = end + 1;
    }
  }
  std::string out;
  for (const std::string& segment : segments) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

// Splits "<path>?<query>#<fragment>" into its three parts.
struct Tail {
  // Views into the text given to split_tail(). An absent query differs from an empty one, so "/p?"
  // keeps its "?" when the URL is written out.
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
Tail split_tail(std::string_view text) {
  Tail tail;
  // "#" is looked for first, as a "?" behind it belongs to the fragment: "/p#a?b" has no query.
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    tail.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    tail.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  tail.path = text;
  return tail;
}

// An empty result has two meanings, told apart by `valid`: true means no port was given or it is
// the scheme's default, false means a bad port. For "https", "443" gives none and "0443" does too.
std::optional<std::uint16_t> port_of(std::string_view digits, std::string_view scheme, bool& valid) {
  valid = true;
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) {
      valid = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never passes 655359 and cannot overflow, however long
    // the text is.
    if (value > 65535) {
      valid = false;
      return std::nullopt;
    }
  }
  if (value == default_port(scheme)) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string_view display(UrlError error) {
  switch (error) {
    case UrlError::invalid: return "the text is not a valid URL";
    case UrlError::unsupported: return "the URL is of a form this reader does not take";
  }
  return "the text is not a valid URL";
}

// Makes a single pass and copies a malformed or cut-off escape as it stands: "%zz" and a final
// "%4" stay, and "%2541" gives "%41". The result can be any bytes, so special_host() checks it for
// UTF-8 and form_decoded() repairs it.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Compares exactly, so the scheme must already be in lower case, as parse() makes it. "file"
// counts as special here, although parse() answers unsupported for it beforehand.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::expected<Url, UrlError> parse(std::string_view text) {
  if (!json::is_valid_utf8(text)) return std::unexpected(UrlError::invalid);
  // Owns the cleaned text that the views below point into, so it must live until the parts have
  // been copied into the URL.
  const std::string input = cleaned(text);
  const std::string_view in = input;

  // Scheme: an ASCII letter, then letters, digits, "+", "-" and "."; then ":".
  if (in.empty() || !is_alpha(in.front())) return std::unexpected(UrlError::invalid);
  std::size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.'))
    ++colon;
  if (colon == in.size() || in[colon] != ':') return std::unexpected(UrlError::invalid);
  Url url;
  for (char c : in.substr(0, colon)) url.scheme_.push_back(lower(c));
  std::string_view rest = in.substr(colon + 1);
  if (url.scheme_ == "file") return std::unexpected(UrlError::unsupported);

  if (!is_special_scheme(url.scheme_)) {
    if (rest.starts_with('/')) return std::unexpected(UrlError::unsupported);
    const Tail tail = split_tail(rest);
    url.opaque_path_ = true;
    url.path_ = encoded(tail.path, in_c0_control_set);
    if (tail.query) url.query_ = encoded(*tail.query, in_query_set);
    if (tail.fragment) url.fragment_ = encoded(*tail.fragment, in_fragment_set);
  } else {
    // Any run of slashes, either way round, leads to the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // The last "@" ends the user info, so in "a@b@host" the host is "host" and the user name is
    // stored as "a%40b".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::unexpected(UrlError::invalid);
      // The first colon ends the user name; later ones belong to the password, so "u:p:q" has the
      // password "p%3Aq".
      const std::size_t split_at = userinfo.find(':');
      url.username_ = encoded(userinfo.substr(0, split_at), in_userinfo_set);
      if (split_at != std::string_view::npos) url.password_ = encoded(userinfo.substr(split_at + 1), in_userinfo_set);
    }
    // Answered before the search for a port, since a bracketed address has colons of its own.
    if (!authority.empty() && authority.front() == '[') return std::unexpected(UrlError::unsupported);
    // The first colon is enough now that the user info is gone: "h:80:90" leaves "80:90", which
    // port_of() refuses.
    const std::size_t port_colon = authority.find(':');
    const std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty()) return std::unexpected(UrlError::invalid);
    auto host = special_host(host_text);
    // The host's own error is passed on, so the caller can still tell unsupported from invalid.
    if (!host) return std::unexpected(host.error());
    url.host_ = std::move(*host);
    if (port_colon != std::string_view::npos) {
      bool valid = true;
      url.port_ = port_of(authority.substr(port_colon + 1), url.scheme_, valid);
      if (!valid) return std::unexpected(UrlError::invalid);
    }

    const Tail tail = split_tail(rest);
    url.path_ = special_path(tail.path);
    if (tail.query) url.query_ = encoded(*tail.query, in_special_query_set);
    if (tail.fragment) url.fragment_ = encoded(*tail.fragment, in_fragment_set);
  }

  std::string& href = url.href_;
  href = url.scheme_ + ":";
  // Only the special branch sets a host, so an opaque URL gets no "//".
  if (url.host_) {
    href += "//";
    // Empty user info is dropped together with its "@", but a password without a user name is
    // kept, as ":p@".
    if (!url.username_.empty() || !url.password_.empty()) {
      href += url.username_;
      if (!url.password_.empty()) href += ":" + url.password_;
      href += "@";
    }
    href += *url.host_;
    if (url.port_) href += ":" + std::to_string(*url.port_);
  }
  href += url.path_;
  if (url.query_) href += "?" + *url.query_;
  if (url.fragment_) href += "#" + *url.fragment_;
  return url;
}

std::vector<FormPair> parse_form(std::string_view text) {
  std::vector<FormPair> pairs;
  std::size_t start = 0;
  // The bound includes the length itself, where substr is still valid and gives an empty piece.
  // After the last piece start is one past the length, which ends the loop; empty text therefore
  // gives no pairs.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" is "a" with the value "b=c". A piece without one is a
    // name with an empty value. A leading "?" is not removed and would become part of the first
    // name.
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    pairs.push_back(FormPair{form_decoded(name), form_decoded(value)});
  }
  return pairs;
}

// Keeps the order and any duplicates, and writes "=" even for an empty value. Pairs of well-formed
// UTF-8 come back unchanged from parse_form().
std::string serialize_form(const std::vector<FormPair>& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const FormPair& pair = pairs[i];
    if (i > 0) out.push_back('&');
    append_form_encoded(out, pair.name);
    out.push_back('=');
    append_form_encoded(out, pair.value);
  }
  return out;
}

}  // namespace desktop_core::net::url
