#include "core/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <memory>
#include <numeric>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace desktop_core::json {

std::string_view as_str(ParseCode code) {
  switch (code) {
    case ParseCode::invalid_utf8: return "invalid_utf8";
    case ParseCode::invalid_json: return "invalid_json";
    case ParseCode::ill_formed_string: return "ill_formed_string";
    case ParseCode::ill_formed_number: return "ill_formed_number";
    case ParseCode::ill_formed_key: return "ill_formed_key";
    case ParseCode::too_deep: return "too_deep";
    case ParseCode::repeated_key: return "repeated_key";
    case ParseCode::over_limit: return "over_limit";
  }
  return "invalid_json";
}

namespace {

// The length of the UTF-8 sequence that starts with the non-ASCII byte at s (overlongs, surrogates and values
// above U+10FFFF refused), or 0 when it is not one.
inline std::size_t utf8_sequence(const unsigned char* s, const unsigned char* end) noexcept {
  const unsigned char c = s[0];
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;       // no overlongs
    if (c == 0xED) hi = 0x9F;       // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;       // no overlongs
    if (c == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - s) < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Most text is ASCII: step over it 64, then eight bytes at a time.
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* v = reinterpret_cast<const __m128i*>(s + i);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                       _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s + i, s + n);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

LineColumn line_column(std::string_view text, std::size_t offset) noexcept {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

namespace {

constexpr std::uint64_t kMaxExactInteger = 9007199254740991ULL;  // 2^53 - 1
// The powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Byte order (unsigned), inline: keys mostly differ in their first bytes.
inline bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

#if defined(__SSE2__)
// The bytes of `v` that end a plain run of string text (a quote, a backslash, a control byte or a non-ASCII byte)
// as 0xFF. Taken as signed, the control bytes and the non-ASCII ones are exactly those below 0x20, so one signed
// compare finds both.
inline __m128i stops(__m128i v) {
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i bslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_or_si128(_mm_or_si128(quote, bslash), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
}
#endif

// The first byte at or after p that ends a plain ASCII string run: a quote, a backslash, a control byte, or a
// byte of 0x80 and above (the start of a sequence the caller checks).
const char* scan_string(const char* p, const char* end) {
#if defined(__SSE2__)
  // Most strings are short: the first 16 bytes are looked at alone.
  if (end - p >= 16) {
    const int mask = _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
  while (end - p >= 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p);
    const __m128i any = _mm_or_si128(_mm_or_si128(stops(_mm_loadu_si128(v)), stops(_mm_loadu_si128(v + 1))),
                                     _mm_or_si128(stops(_mm_loadu_si128(v + 2)), stops(_mm_loadu_si128(v + 3))));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const int mask = _mm_movemask_epi8(stops(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t bslash = w ^ (kOnes * '\\');
    const std::uint64_t hit =
        (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((bslash - kOnes) & ~bslash) | w) & kHigh;
    if (hit != 0) break;
    p += 8;
  }
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
    ++p;
  }
  return p;
}

// Long string values are copied 64 bytes a step with plain vector moves: the library copy's string instruction
// slows down badly when source and target sit at unlike offsets, as a value inside a message text does.
constexpr std::size_t kLongString = 65536;
void copy_long(char* dst, const char* src, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* s = reinterpret_cast<const __m128i*>(src + i);
    auto* d = reinterpret_cast<__m128i*>(dst + i);
    const __m128i a = _mm_loadu_si128(s);
    const __m128i b = _mm_loadu_si128(s + 1);
    const __m128i c = _mm_loadu_si128(s + 2);
    const __m128i e = _mm_loadu_si128(s + 3);
    _mm_storeu_si128(d, a);
    _mm_storeu_si128(d + 1, b);
    _mm_storeu_si128(d + 2, c);
    _mm_storeu_si128(d + 3, e);
  }
#endif
  std::memcpy(dst + i, src + i, n - i);
}

// Copies the plain run that starts at `run` into `out` (which must be empty), the part up to `scanned` known to
// hold no stop byte, scanning the rest for one as it is copied. Answers the first stop byte (or `end`); `out`
// then holds [run, stop). Sized for the rest of the text up front, and trimmed afterwards when that was far
// too much.
const char* copy_plain_run(std::string& out, const char* run, const char* scanned, const char* end) {
  const char* stop = end;
  out.resize_and_overwrite(static_cast<std::size_t>(end - run), [&](char* dst, std::size_t) {
    copy_long(dst, run, static_cast<std::size_t>(scanned - run));
    const char* p = scanned;
    char* d = dst + (scanned - run);
#if defined(__SSE2__)
    while (end - p >= 64) {
      const auto* s = reinterpret_cast<const __m128i*>(p);
      const __m128i a = _mm_loadu_si128(s);
      const __m128i b = _mm_loadu_si128(s + 1);
      const __m128i c = _mm_loadu_si128(s + 2);
      const __m128i e = _mm_loadu_si128(s + 3);
      auto* t = reinterpret_cast<__m128i*>(d);
      _mm_storeu_si128(t, a);
      _mm_storeu_si128(t + 1, b);
      _mm_storeu_si128(t + 2, c);
      _mm_storeu_si128(t + 3, e);
      if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(stops(a), stops(b)), _mm_or_si128(stops(c), stops(e)))) != 0) {
        break;  // the bytes copied past the stop lie beyond the size answered below
      }
      p += 64;
      d += 64;
    }
#endif
    const char* q = scan_string(p, end);
    std::memcpy(d, p, static_cast<std::size_t>(q - p));
    stop = q;
    return static_cast<std::size_t>(q - run);
  });
  if (out.capacity() - out.size() > out.size() / 8 + 4096) out.shrink_to_fit();
  return stop;
}

constexpr std::size_t kKeptCapacity = 256;  // entries a working vector keeps between parses
constexpr std::size_t kGuessCap = 16;       // the most entries reserved from a guess
// Entries the value stack keeps between parses (640 KiB): a stack that is given back and grown again for every
// long array leaves the heap to be trimmed and faulted in again at each parse.
constexpr std::size_t kKeptValues = 16384;

// One open container. An object's members are read straight into the vector that the closed value takes over,
// so they are not moved again; that vector starts at the size of the last object closed at the same depth
// (records in an array mostly share their shape). An array's elements go on the shared value stack and move
// once into a vector of their exact size (a long array then never grows its own vector step by step).
struct Frame {
  bool object = false;
  std::size_t start = 0;  // an array's first index on the value stack
  Object::Members members;
  std::size_t last_size = 0;
  bool ascending = true;  // an object's keys so far are in strictly ascending byte order
};

class Parser {
 public:
  Parser(std::string_view text, const Options& options)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        options_(options),
        cost_(text.size() > UINT64_MAX - 32 ? UINT64_MAX : 32 + text.size()) {}
  ~Parser() {
    // Leftovers of a failed parse hold memory; large vectors are not kept for the thread's lifetime.
    for (Frame& f : frames_) {
      f.members.clear();
      if (f.members.capacity() > kKeptCapacity) f.members = Object::Members();
    }
    values_.clear();
    if (values_.capacity() > kKeptValues) values_ = std::vector<Value>();
    if (order_.capacity() > kKeptCapacity) order_ = std::vector<std::uint32_t>();
    if (drop_.capacity() > kKeptCapacity) drop_ = std::vector<bool>();
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  std::expected<Value, ParseError> run();

 private:
  bool fail(ParseCode code, const char* at) {
    if (!failed_) {
      failed_ = true;
      error_ = ParseError{code, static_cast<std::size_t>(at - begin_), at >= end_};
    }
    return false;
  }
  // A syntax failure at p_: the end of the text, or an unexpected byte.
  bool fail_here() { return fail(ParseCode::invalid_json, p_); }
  // Counts a structural byte at p_ into the text's cost; false (and the parse fails) once the cost passes its
  // bound. Costs stay far below saturation: a text cannot hold enough structure to pass 2^64.
  bool count(std::uint64_t cost) {
    cost_ += cost;
    if (cost_ <= options_.cost_limit) return true;
    return fail(ParseCode::over_limit, p_);
  }

  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint32_t& unit);
  bool parse_number();
  bool parse_literal(std::string_view word);
  bool open_key();
  // Makes the next value in place: the root, the open member's value, or a new element of the open array.
  template <class... A>
  Value& emplace(A&&... args);
  Object close_object(Frame& f);

  const char* begin_;
  const char* p_;
  const char* end_;
  const Options& options_;
  bool failed_ = false;
  ParseError error_{ParseCode::invalid_json, 0, false};
  std::uint64_t cost_;  // Options::cost_limit's count of what was read so far
  std::size_t depth_ = 0;  // open containers: frames_[0, depth_)

  // Working state, kept per thread between parses so that small messages do not pay for its growth.
  struct Scratch {
    std::vector<Frame> frames;
    std::vector<Value> values;
    std::vector<std::uint32_t> order;
    std::vector<bool> drop;
  };
  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }
  Scratch& scratch_ = scratch();
  std::vector<Frame>& frames_ = scratch_.frames;
  std::vector<Value>& values_ = scratch_.values;
  std::vector<std::uint32_t>& order_ = scratch_.order;
  std::vector<bool>& drop_ = scratch_.drop;
  Value root_;
};

template <class... A>
inline Value& Parser::emplace(A&&... args) {
  if (depth_ == 0) {
    root_ = Value(std::forward<A>(args)...);
    return root_;
  }
  Frame& f = frames_[depth_ - 1];
  if (f.object) {
    // The member's value is still the null that open_key() made, which holds nothing to release.
    Value& v = f.members.back().value;
    std::construct_at(&v, std::forward<A>(args)...);
    return v;
  }
  return values_.emplace_back(std::forward<A>(args)...);
}

bool Parser::parse_hex4(std::uint32_t& unit) {
  if (end_ - p_ < 4) {
    // Report the first byte that is not a hex digit, or the end of the text.
    while (p_ < end_ && hex_value(*p_) >= 0) ++p_;
    return fail_here();
  }
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[k]);
    if (h < 0) return fail(ParseCode::invalid_json, p_ + k);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  p_ += 4;
  unit = v;
  return true;
}

// p_ is at the backslash.
bool Parser::parse_escape(std::string& out) {
  const char* escape_start = p_;
  ++p_;
  if (p_ >= end_) return fail_here();
  char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: --p_; return fail_here();
  }
  std::uint32_t unit = 0;
  if (!parse_hex4(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(ParseCode::ill_formed_string, escape_start);
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(out, unit);
    return true;
  }
  // A leading surrogate must be followed by the \u escape of a trailing one.
  if (p_ >= end_) return fail_here();
  if (*p_ != '\\') return fail(ParseCode::ill_formed_string, escape_start);
  if (p_ + 1 >= end_) {
    ++p_;
    return fail_here();
  }
  if (p_[1] != 'u') return fail(ParseCode::ill_formed_string, escape_start);
  p_ += 2;
  std::uint32_t low = 0;
  if (!parse_hex4(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail(ParseCode::ill_formed_string, escape_start);
  append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
  return true;
}

// p_ is at the opening quote.
bool Parser::parse_string(std::string& out) {
  ++p_;
  const char* run = p_;
  // The first kLongString bytes are scanned alone; a plain run that goes on past them is copied as it is scanned
  // (one pass over a long value instead of two).
  const char* const first_end = end_ - p_ > static_cast<std::ptrdiff_t>(kLongString) ? p_ + kLongString : end_;
  const char* q = scan_string(p_, first_end);
  if (q < first_end && *q == '"') {
    out.append(run, q);  // out is empty: cheaper than assign
    p_ = q + 1;
    return true;
  }
  if (q == first_end && first_end != end_) {
    q = copy_plain_run(out, run, q, end_);
    if (q < end_ && *q == '"') {
      p_ = q + 1;
      return true;
    }
    // out holds the run; the stop byte is read below.
    run = q;
  } else {
    out.clear();
  }
  for (;;) {
    if (q >= end_) {
      p_ = end_;
      return fail_here();
    }
    if (static_cast<unsigned char>(*q) >= 0x80) {
      // Checked here instead of in a pass of its own; a bad sequence fails the parse, which then answers the
      // first bad byte of the whole text.
      const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(q),
                                            reinterpret_cast<const unsigned char*>(end_));
      if (len == 0) return fail(ParseCode::invalid_utf8, q);
      q = scan_string(q + len, end_);
      continue;
    }
    out.append(run, q);
    p_ = q;
    if (*q == '"') {
      ++p_;
      return true;
    }
    if (*q != '\\') return fail_here();  // an unescaped control byte
    if (!parse_escape(out)) return false;
    run = p_;
    q = scan_string(p_, end_);
  }
}

bool Parser::parse_literal(std::string_view word) {
  for (char c : word) {
    if (p_ >= end_ || *p_ != c) return fail_here();
    ++p_;
  }
  return true;
}

bool Parser::parse_number() {
  const char* start = p_;
  const bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ >= end_) return fail_here();
  const char* int_start = p_;
  std::uint64_t magnitude = 0;
  bool wide = false;  // the integer digits do not fit 64 bits
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
    // Up to 19 digits always fit 64 bits; only longer runs need the overflow test.
    const char* c = int_start;
    for (const char* safe_end = p_ - int_start <= 19 ? p_ : int_start + 19; c < safe_end; ++c) {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(*c - '0');
    }
    for (; c < p_; ++c) {
      auto d = static_cast<std::uint64_t>(*c - '0');
      if (magnitude > (UINT64_MAX - d) / 10) wide = true;
      magnitude = magnitude * 10 + d;
    }
  } else {
    return fail_here();
  }
  const char* int_end = p_;
  bool is_float = false;
  const char* frac_start = p_;
  const char* frac_end = p_;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return fail_here();
    frac_start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    frac_end = p_;
    is_float = true;
  }
  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool exp_negative = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
      exp_negative = *p_ == '-';
      ++p_;
    }
    if (p_ >= end_ || !is_digit(*p_)) return fail_here();
    while (p_ < end_ && is_digit(*p_)) {
      if (exponent < 1000000000) exponent = exponent * 10 + (*p_ - '0');
      ++p_;
    }
    if (exp_negative) exponent = -exponent;
    is_float = true;
  }

  if (!is_float && !wide) {
    if (!negative) {
      if (options_.wide_integers_as_f64 && magnitude > kMaxExactInteger) {
        emplace(static_cast<double>(magnitude));
      } else {
        emplace(magnitude);
      }
      return true;
    }
    if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
      auto n = static_cast<std::int64_t>(0 - magnitude);  // two's complement: -2^63 included
      if (options_.wide_integers_as_f64 && magnitude > kMaxExactInteger) {
        emplace(static_cast<double>(n));
      } else {
        emplace(n);
      }
      return true;
    }
    // "-0" and magnitudes beyond -2^63 are doubles.
  }

  // The exact fast path: a mantissa of at most 2^53 digits' worth and a power of ten that a double holds exactly
  // give the correctly rounded value in one operation.
  if (const auto digits = (int_end - int_start) + (frac_end - frac_start); digits <= 19) {
    std::uint64_t m = magnitude;
    for (const char* c = frac_start; c < frac_end; ++c) m = m * 10 + static_cast<std::uint64_t>(*c - '0');
    const std::int64_t e10 = exponent - (frac_end - frac_start);
    if (m <= (std::uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double v = static_cast<double>(m);
      v = e10 < 0 ? v / kExactPowers[-e10] : v * kExactPowers[e10];
      emplace(negative ? -v : v);
      return true;
    }
  }

  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: the power of ten of the first significant digit tells them apart.
    std::int64_t power = 0;
    bool found = false;
    for (const char* c = int_start; c < int_end; ++c) {
      if (*c != '0') {
        power = (int_end - c - 1) + exponent;
        found = true;
        break;
      }
    }
    if (!found) {
      for (const char* c = frac_start; c < frac_end; ++c) {
        if (*c != '0') {
          power = -(c - frac_start + 1) + exponent;
          found = true;
          break;
        }
      }
    }
    if (found && power >= 0) return fail(ParseCode::ill_formed_number, start);
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != p_) {
    return fail(ParseCode::invalid_json, start);
  }
  emplace(d);
  return true;
}

// p_ is at the byte after "{" or ",", white space skipped: a key, white space and ":" must follow.
bool Parser::open_key() {
  if (p_ >= end_ || *p_ != '"') return fail_here();
  const char* key_start = p_;
  Object::Members& members = frames_[depth_ - 1].members;
  std::string& key = members.emplace_back().key;
  if (!parse_string(key)) return false;
  if (options_.duplicates == Duplicates::refuse && members.size() > 1) {
    // A key above the last of a strictly ascending run equals none before it (documents written in key order
    // skip the scan); otherwise every earlier key is compared.
    Frame& f = frames_[depth_ - 1];
    f.ascending = f.ascending && key_less(members[members.size() - 2].key, key);
    if (!f.ascending) {
      for (std::size_t i = 0; i + 1 < members.size(); ++i) {
        if (members[i].key == key) return fail(ParseCode::repeated_key, key_start);
      }
    }
  }
  skip_ws();
  if (p_ >= end_ || *p_ != ':') return fail_here();
  ++p_;
  return true;
}

Object Parser::close_object(Frame& f) {
  const std::size_t n = f.members.size();
  f.last_size = n;
  Member* m = f.members.data();
  Object::Members out;
  bool whole = false;  // the members are taken as read, vector and all
  auto take_all = [&] { whole = true; };
  auto index_less = [m](std::uint32_t a, std::uint32_t b) { return key_less(m[a].key, m[b].key); };
  if (n < 2) {
    take_all();
  } else if (options_.order == MemberOrder::by_key) {
    bool sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) sorted = key_less(m[i - 1].key, m[i].key);
    if (sorted) {
      take_all();  // strictly ascending: no duplicates either
    } else {
      // Sort positions (stable: equal keys stay in text order), then move each member once.
      order_.resize(n);
      std::iota(order_.begin(), order_.end(), 0U);
      out.reserve(n);
      if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
          std::uint32_t x = order_[i];
          std::size_t j = i;
          while (j > 0 && index_less(x, order_[j - 1])) {
            order_[j] = order_[j - 1];
            --j;
          }
          order_[j] = x;
        }
      } else {
        std::stable_sort(order_.begin(), order_.end(), index_less);
      }
      for (std::size_t i = 0; i < n; ++i) {
        // Of equal keys, the last in text order wins.
        if (i + 1 < n && m[order_[i]].key == m[order_[i + 1]].key) continue;
        out.push_back(std::move(m[order_[i]]));
      }
    }
  } else if (options_.duplicates == Duplicates::refuse) {
    take_all();
  } else {
    // In text order, with the last value winning at the first position of its key.
    bool any = false;
    if (n <= 16) {
      for (std::size_t i = 1; i < n && !any; ++i) {
        for (std::size_t j = 0; j < i && !any; ++j) any = m[i].key == m[j].key;
      }
    } else {
      order_.resize(n);
      std::iota(order_.begin(), order_.end(), 0U);
      std::stable_sort(order_.begin(), order_.end(), index_less);
      for (std::size_t i = 0; i + 1 < n && !any; ++i) any = m[order_[i]].key == m[order_[i + 1]].key;
    }
    if (!any) {
      take_all();
    } else {
      order_.resize(n);
      std::iota(order_.begin(), order_.end(), 0U);
      std::stable_sort(order_.begin(), order_.end(), index_less);
      drop_.assign(n, false);
      out.reserve(n);
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (m[order_[i]].key != m[order_[i + 1]].key) continue;
        std::size_t j = i + 1;
        while (j + 1 < n && m[order_[j + 1]].key == m[order_[i]].key) ++j;
        m[order_[i]].value = std::move(m[order_[j]].value);
        for (std::size_t k = i + 1; k <= j; ++k) drop_[order_[k]] = true;
        i = j;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (!drop_[i]) out.push_back(std::move(m[i]));
      }
    }
  }
  if (whole) return Object(std::move(f.members));
  // The working vector keeps its memory for the next object at this depth.
  f.members.clear();
  return Object(std::move(out));
}

std::expected<Value, ParseError> Parser::run() {
  // UTF-8 is checked inside strings as they are read: every other byte of a text that reads well is ASCII. A
  // text that fails is checked as a whole, since a bad sequence anywhere outranks every other failure.
  // Each pass of the loop reads one value; containers push a frame and read their first entry in the next pass.
  if (!count(0)) return std::unexpected(error_);
  for (;;) {
    skip_ws();
    if (p_ >= end_) {
      fail_here();
      break;
    }
    bool done_value = true;
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (!count(object ? 632 : 128)) break;
        if (depth_ >= options_.max_depth) {
          fail(ParseCode::too_deep, p_);
          break;
        }
        ++p_;
        skip_ws();
        const char close = object ? '}' : ']';
        if (p_ < end_ && *p_ == close) {
          ++p_;
          if (object) {
            emplace(Object());
          } else {
            emplace(Array());
          }
          break;
        }
        if (frames_.size() == depth_) frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.object = object;
        if (object) {
          const std::size_t guess = std::min(std::max<std::size_t>(f.last_size, 1), kGuessCap);
          if (f.members.capacity() == 0) f.members.reserve(guess);
          f.ascending = true;
          open_key();
        } else {
          f.start = values_.size();
        }
        done_value = false;
        break;
      }
      case '"': {
        // Read in place: the string is not moved again.
        parse_string(*emplace(std::string()).if_string());
        break;
      }
      case 't':
        if (parse_literal("true")) emplace(true);
        break;
      case 'f':
        if (parse_literal("false")) emplace(false);
        break;
      case 'n':
        if (parse_literal("null")) emplace();
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': parse_number(); break;
      default: fail_here(); break;
    }
    if (failed_) break;
    if (!done_value) continue;

    // After a value: a separator, the end of one or more containers, or the end of the text.
    bool next_value = false;
    while (depth_ != 0) {
      skip_ws();
      if (p_ >= end_) {
        fail_here();
        break;
      }
      Frame& frame = frames_[depth_ - 1];
      if (*p_ == ',') {
        if (!count(32)) break;
        ++p_;
        if (frame.object) {
          skip_ws();
          open_key();
        }
        next_value = true;
        break;
      }
      if (*p_ != (frame.object ? '}' : ']')) {
        fail_here();
        break;
      }
      ++p_;
      if (frame.object) {
        Object o = close_object(frame);
        --depth_;
        emplace(std::move(o));
      } else {
        Array a(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(frame.start)),
                std::make_move_iterator(values_.end()));
        values_.resize(frame.start);
        --depth_;
        emplace(std::move(a));
      }
    }
    if (failed_) break;
    if (next_value) continue;
    skip_ws();
    if (p_ != end_) fail_here();
    break;
  }
  if (failed_ && error_.code == ParseCode::over_limit) return std::unexpected(error_);
  if (failed_) {
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    if (std::size_t bad = first_invalid_utf8(text); bad != text.size()) {
      return std::unexpected(ParseError{ParseCode::invalid_utf8, bad, false});
    }
    return std::unexpected(error_);
  }
  if (options_.cost_counted != nullptr) *options_.cost_counted = cost_;
  return std::move(root_);
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text, const Options& options) {
  Parser parser(text, options);
  return parser.run();
}

}  // namespace desktop_core::json
