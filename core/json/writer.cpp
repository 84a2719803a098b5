/*
 * Turns numbers, strings and whole values into JSON text. The number formatters fill the fixed
 * buffer inside NumberText, and plain_run tells the string writer how far it can copy unchanged,
 * checking UTF-8 on the way. The string overloads at the end run the header's templates through a
 * buffering sink, whose last bytes reach the target string when the sink is destroyed.
 */
#include "core/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/util/copy_small.hpp"

namespace desktop_core::json {

std::string_view display(WriteError error) {
  switch (error) {
    case WriteError::refused: return "the sink refused a write";
    case WriteError::non_finite_number: return "a number is not finite";
    case WriteError::invalid_utf8: return "a string is not UTF-8";
  }
  return "the sink refused a write";
}

NumberText format_u64(std::uint64_t n) noexcept {
  NumberText t;
  // The error code needs no check: the longest 64-bit integer text is 20 characters and the buffer
  // holds 40.
  auto r = std::to_chars(t.buf_.data(), t.buf_.data() + t.buf_.size(), n);
  t.len_ = static_cast<std::size_t>(r.ptr - t.buf_.data());
  return t;
}

NumberText format_i64(std::int64_t n) noexcept {
  NumberText t;
  auto r = std::to_chars(t.buf_.data(), t.buf_.data() + t.buf_.size(), n);
  t.len_ = static_cast<std::size_t>(r.ptr - t.buf_.data());
  return t;
}

NumberText format_f64(double d) noexcept {
  NumberText t;
  char* out = t.buf_.data();
  if (d == 0) {
    // Negative zero also compares equal to 0, so the sign has to come from signbit.
    const char* z = std::signbit(d) ? "-0.0" : "0.0";
    std::size_t n = std::strlen(z);
    std::memcpy(out, z, n);
    t.len_ = n;
    return t;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  std::size_t len = 0;
  if (*p == '-') {
    out[len++] = '-';
    ++p;
  }
  // A double needs at most 17 significant digits in shortest form, so 20 places are enough.
  char digits[20];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exponent = 0;
  // p stands on the 'e'. from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exponent);
  // The value is d.ddd x 10^exponent; kk counts the digits before the decimal point.
  const int kk = exponent + 1;
  // 0.00001 has exponent -5 and kk -4, so it stays plain; 0.000001 has kk -5 and takes an
  // exponent. At the upper end 1e15 has kk 16 and is plain, 1e16 has 17.
  if (kk > -5 && kk <= 16) {
    // Whole value: 1500 has digits "15" and kk 4, so two zeros and ".0" follow, giving "1500.0".
    if (kk >= ndigits) {
      std::memcpy(out + len, digits, static_cast<std::size_t>(ndigits));
      len += static_cast<std::size_t>(ndigits);
      for (int i = ndigits; i < kk; ++i) out[len++] = '0';
      out[len++] = '.';
      out[len++] = '0';
    } else if (kk > 0) {
      std::memcpy(out + len, digits, static_cast<std::size_t>(kk));
      len += static_cast<std::size_t>(kk);
      out[len++] = '.';
      std::memcpy(out + len, digits + kk, static_cast<std::size_t>(ndigits - kk));
      len += static_cast<std::size_t>(ndigits - kk);
    } else {
      // Below one, -kk zeros follow the point: 0.00015 has digits "15" and kk -3, giving "0." then
      // "000" then "15".
      out[len++] = '0';
      out[len++] = '.';
      for (int i = kk; i < 0; ++i) out[len++] = '0';
      std::memcpy(out + len, digits, static_cast<std::size_t>(ndigits));
      len += static_cast<std::size_t>(ndigits);
    }
  } else {
    out[len++] = digits[0];
    if (ndigits > 1) {
      out[len++] = '.';
      std::memcpy(out + len, digits + 1, static_cast<std::size_t>(ndigits - 1));
      len += static_cast<std::size_t>(ndigits - 1);
    }
    out[len++] = 'e';
    // Writing the exponent afresh drops the plus sign and zero padding of the scientific form:
    // "e-07" becomes "e-7".
    auto er = std::to_chars(out + len, out + t.buf_.size(), exponent);
    len = static_cast<std::size_t>(er.ptr - out);
  }
  t.len_ = len;
  return t;
}

namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_sequence(const unsigned char* s, std::size_t i, std::size_t n) {
  const unsigned char c = s[i];
  std::size_t len;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they are refused. The narrowed second-byte
  // ranges below shut out overlong forms after E0 and F0, surrogates after ED, and code points
  // above U+10FFFF after F4.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that a sequence cut off by the end of the text is not read past
  // it.
  if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return len;
}

}  // namespace

namespace detail {

// Alternates between skipping plain ASCII and checking one multi-byte sequence, so a run can span
// both. For the bytes C3 A9 0A from 0 it answers end 2, the line feed that the caller must escape.
Run plain_run(std::string_view text, std::size_t from) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  for (;;) {
#if defined(__SSE2__)
    // Find the next byte that is not plain ASCII: a quote, a backslash, a control byte or 0x80 and above.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole 16-byte blocks are loaded; the table loop below handles the tail.
    while (i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      // Signed compare: bytes of 0x80 and above are negative, so they count as below 0x20 here.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                 _mm_cmplt_epi8(v, space));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        // Bit k of the mask stands for byte k, so the lowest set bit is the first hit.
        i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      i += 16;
    }
#endif
    while (i < n && detail::kPlainAscii.plain[s[i]]) ++i;
    if (i >= n) return {n, false};
    if (s[i] < 0x80) return {i, false};
    std::size_t len = utf8_sequence(s, i, n);
    if (len == 0) return {i, true};
    i += len;
  }
}

}  // namespace detail

std::uint64_t escaped_size(std::string_view text) noexcept {
  // Starts at 2 for the enclosing quotes. The letter a, a quote and a line feed give 2 + 1 + 2 + 2
  // = 7. UTF-8 is not checked here.
  std::uint64_t size = 2;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      size += 2;
    } else if (c < 0x20) {
      size += detail::kEscapes.size[c];
    } else {
      size += 1;
    }
  }
  return size;
}

namespace {
// Appends to a string without a cap, through a local buffer: tokens are copied into it with plain stores and
// the string grows by whole chunks.
class AppendSink {
 public:
  explicit AppendSink(std::string& out) : out_(out) {}
  ~AppendSink() { flush(); }
  // A copy would hold a pointer into the other sink's buffer and flush the same bytes again.
  AppendSink(const AppendSink&) = delete;
  AppendSink& operator=(const AppendSink&) = delete;

  bool write(std::string_view bytes) {
    char* p = p_;
    const std::size_t n = bytes.size();
    if (n <= static_cast<std::size_t>(buf_ + sizeof buf_ - p)) {
      util::copy_small(p, bytes.data(), n);
      p_ = p + n;
    } else {
      spill(bytes);
    }
    return true;
  }

 private:
  [[gnu::noinline]] void spill(std::string_view bytes) {
    // Earlier bytes must go out first to keep the order. The buffer is then empty, so up to 4096
    // bytes fit in it, and longer slices go straight to the string.
    flush();
    if (bytes.size() <= sizeof buf_) {
      std::memcpy(buf_, bytes.data(), bytes.size());
      p_ = buf_ + bytes.size();
    } else {
      out_.append(bytes);
    }
  }
  void flush() {
    out_.append(buf_, static_cast<std::size_t>(p_ - buf_));
    p_ = buf_;
  }

  std::string& out_;
  char buf_[4096];
  char* p_ = buf_;
};
}  // namespace

WriteResult write_compact(const Value& value, std::string& out) {
  // The sink is destroyed on return, on failure too, so the caller finds the buffered bytes in
  // out.
  AppendSink sink(out);
  return detail::write_compact_at(sink, value);
}

WriteResult write_pretty(const Value& value, std::string& out) {
  AppendSink sink(out);
  return detail::write_pretty_at(sink, value, 0);
}

std::expected<std::string, WriteError> to_compact(const Value& value) {
  std::string out;
  if (auto r = write_compact(value, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, WriteError> to_pretty(const Value& value) {
  std::string out;
  // On an error the partial text is dropped along with the local string.
  if (auto r = write_pretty(value, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace desktop_core::json
