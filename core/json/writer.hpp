#pragma once

// The JSON writers: compact (no white space) and pretty (two-space indent), plus the pieces that hand-rolled
// writers (fixed member orders, two-pass budgeted encoders) put together themselves. Every piece writes through
// a sink; a sink that refuses a write stops the writing at once.
//
// Forms: strings escape only the quote, the backslash and bytes below 0x20 (\b \t \n \f \r, otherwise \u00xx in
// lower-case hex); "/", 0x7F and non-ASCII are written as they are. Integers in decimal. A double in its
// shortest round-trip digits: plain notation from 0.00001 up to (not including) 10^16, a whole value keeping
// ".0" (5.0); exponent notation otherwise (1e16, 1.5e-7); zero as 0.0 or -0.0. Members in the order held.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace desktop_core::json {

enum class WriteError : std::uint8_t {
  refused,            // the sink refused a write (a budget or cap)
  non_finite_number,  // a NaN or infinite double: JSON has no form for it
  invalid_utf8,       // a string or key that is not UTF-8
};

// "the sink refused a write", "a number is not finite", "a string is not UTF-8".
[[nodiscard]] std::string_view display(WriteError error);

// A sink takes a slice of bytes and answers whether it took it. A refused write must leave the sink as it was
// for that write; the writer stops after the first refusal and answers WriteError::refused.
template <class S>
concept Sink = requires(S& sink, std::string_view bytes) {
  { sink.write(bytes) } -> std::convertible_to<bool>;
};

// Appends to a string, refusing a write that would take it past `cap` bytes (the string's whole size counts).
// `out` must outlive the sink.
class StringSink {
 public:
  explicit StringSink(std::string& out, std::size_t cap = std::numeric_limits<std::size_t>::max())
      : out_(&out), cap_(cap) {}
  bool write(std::string_view bytes) {
    if (bytes.size() > cap_ || out_->size() > cap_ - bytes.size()) {
      overflowed_ = true;
      return false;
    }
    out_->append(bytes);
    return true;
  }
  [[nodiscard]] bool overflowed() const { return overflowed_; }

 private:
  std::string* out_;
  std::size_t cap_;
  bool overflowed_ = false;
};

// Counts bytes only; refuses nothing. For measuring a value's exact encoded size.
struct CountingSink {
  std::uint64_t count = 0;
  bool write(std::string_view bytes) {
    count += bytes.size();
    return true;
  }
};

using WriteResult = std::expected<void, WriteError>;

// Text of a number in the forms above, without allocation.
class NumberText {
 public:
  [[nodiscard]] std::string_view view() const { return {buf_.data(), len_}; }

 private:
  friend NumberText format_u64(std::uint64_t) noexcept;
  friend NumberText format_i64(std::int64_t) noexcept;
  friend NumberText format_f64(double) noexcept;
  std::array<char, 40> buf_{};
  std::size_t len_ = 0;
};
[[nodiscard]] NumberText format_u64(std::uint64_t n) noexcept;
[[nodiscard]] NumberText format_i64(std::int64_t n) noexcept;
// Precondition: `d` is finite (write_f64 checks it).
[[nodiscard]] NumberText format_f64(double d) noexcept;

// The size of `text` written as a JSON string, quotes included (6 bytes for each \u00xx escape).
[[nodiscard]] std::uint64_t escaped_size(std::string_view text) noexcept;

namespace detail {
// Bytes of s[from..] that can be copied as they are: up to the next byte to escape or the end. A
// non-ASCII sequence that is not UTF-8 sets `bad`.
struct Run {
  std::size_t end;
  bool bad;
};
[[nodiscard]] Run plain_run(std::string_view s, std::size_t from) noexcept;
// Whether a byte is written as an escape: the quote, the backslash and bytes below 0x20.
inline bool needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }
// The escapes of the bytes below 0x20: \u00xx, or the short form of the five that have one.
struct EscapeTable {
  char text[32][7];
  unsigned char size[32];
  constexpr EscapeTable() : text{}, size{} {
    constexpr char hex[] = "0123456789abcdef";
    for (int c = 0; c < 32; ++c) {
      text[c][0] = '\\';
      text[c][1] = 'u';
      text[c][2] = '0';
      text[c][3] = '0';
      text[c][4] = hex[c >> 4];
      text[c][5] = hex[c & 15];
      size[c] = 6;
    }
    const char shorts[][2] = {{'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
    for (const auto& s : shorts) {
      text[static_cast<int>(s[0])][1] = s[1];
      size[static_cast<int>(s[0])] = 2;
    }
  }
};
inline constexpr EscapeTable kEscapes;
// The escape of a byte that needs one (quote, backslash, below 0x20).
[[nodiscard]] inline std::string_view escape_of(unsigned char c) noexcept {
  if (c == '"') return "\\\"";
  if (c == '\\') return "\\\\";
  return {kEscapes.text[c & 31], kEscapes.size[c & 31]};
}

// Printable ASCII but the quote and the backslash: bytes a string copies as they are without further checks.
struct PlainAscii {
  bool plain[256];
  constexpr PlainAscii() : plain{} {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
inline constexpr PlainAscii kPlainAscii;

// Whether every byte of a word is plain ASCII (see kPlainAscii). T is a 32- or 64-bit unsigned integer.
template <class T>
inline bool plain_word(T w) noexcept {
  constexpr T kOnes = static_cast<T>(0x0101010101010101ULL);
  constexpr T kHigh = static_cast<T>(0x8080808080808080ULL);
  const T quote = w ^ static_cast<T>(kOnes * '"');
  const T bslash = w ^ static_cast<T>(kOnes * '\\');
  // A high bit marks a byte of 0x80 or more, below 0x20, a quote or a backslash.
  return ((w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((bslash - kOnes) & ~bslash)) & kHigh) == 0;
}

// The length of the plain ASCII prefix of s[0..n), a word at a time; the tail is checked with one word that
// overlaps the part already checked.
inline std::size_t plain_ascii_prefix(const char* s, std::size_t n) noexcept {
  std::size_t i = 0;
  if (n >= 8) {
    std::uint64_t w;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&w, s + i, 8);
      if (!plain_word(w)) break;
    }
    if (i + 8 > n) {
      std::memcpy(&w, s + n - 8, 8);
      if (plain_word(w)) return n;
    }
  } else if (n >= 4) {
    std::uint32_t a;
    std::uint32_t b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    if (plain_word(a) && plain_word(b)) return n;
  }
  while (i < n && kPlainAscii.plain[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}
}  // namespace detail

template <Sink S>
WriteResult write_raw(S& sink, std::string_view bytes) {
  if (bytes.empty() || sink.write(bytes)) return {};
  return std::unexpected(WriteError::refused);
}

template <Sink S>
WriteResult write_string(S& sink, std::string_view text) {
  // Plain ASCII strings (most keys and values) take one inline scan and three writes.
  std::size_t i = detail::plain_ascii_prefix(text.data(), text.size());
  if (i == text.size()) {
    if (!sink.write("\"") || (!text.empty() && !sink.write(text)) || !sink.write("\"")) {
      return std::unexpected(WriteError::refused);
    }
    return {};
  }
  if (!sink.write("\"") || (i > 0 && !sink.write(text.substr(0, i)))) return std::unexpected(WriteError::refused);
  while (i < text.size()) {
    detail::Run run = detail::plain_run(text, i);
    if (run.bad) return std::unexpected(WriteError::invalid_utf8);
    if (run.end > i && !sink.write(text.substr(i, run.end - i))) return std::unexpected(WriteError::refused);
    i = run.end;
    // A run of bytes that each need an escape (a text of control bytes) is written without a scan per byte.
    while (i < text.size() && detail::needs_escape(static_cast<unsigned char>(text[i]))) {
      if (!sink.write(detail::escape_of(static_cast<unsigned char>(text[i])))) {
        return std::unexpected(WriteError::refused);
      }
      ++i;
    }
  }
  if (!sink.write("\"")) return std::unexpected(WriteError::refused);
  return {};
}

template <Sink S>
WriteResult write_u64(S& sink, std::uint64_t n) {
  return write_raw(sink, format_u64(n).view());
}
template <Sink S>
WriteResult write_i64(S& sink, std::int64_t n) {
  return write_raw(sink, format_i64(n).view());
}
template <Sink S>
WriteResult write_f64(S& sink, double d) {
  if (d != d || d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity()) {
    return std::unexpected(WriteError::non_finite_number);
  }
  return write_raw(sink, format_f64(d).view());
}

namespace detail {
template <Sink S>
WriteResult write_scalar(S& sink, const Value& v) {
  switch (v.kind()) {
    case Kind::null: return write_raw(sink, "null");
    case Kind::boolean: return write_raw(sink, *v.if_bool() ? "true" : "false");
    case Kind::u64: return write_u64(sink, *v.if_u64());
    case Kind::i64: return write_i64(sink, *v.if_i64());
    case Kind::f64: return write_f64(sink, *v.if_f64());
    case Kind::string: return write_string(sink, *v.if_string());
    case Kind::array:
    case Kind::object: break;
  }
  return {};
}

template <Sink S>
WriteResult write_compact_at(S& sink, const Value& v) {
  if (const Array* a = v.if_array()) {
    if (!sink.write("[")) return std::unexpected(WriteError::refused);
    bool first = true;
    for (const Value& e : *a) {
      if (!first && !sink.write(",")) return std::unexpected(WriteError::refused);
      first = false;
      if (auto r = write_compact_at(sink, e); !r) return r;
    }
    return write_raw(sink, "]");
  }
  if (const Object* o = v.if_object()) {
    if (!sink.write("{")) return std::unexpected(WriteError::refused);
    bool first = true;
    for (const Member& m : *o) {
      if (!first && !sink.write(",")) return std::unexpected(WriteError::refused);
      first = false;
      if (auto r = write_string(sink, m.key); !r) return r;
      if (!sink.write(":")) return std::unexpected(WriteError::refused);
      if (auto r = write_compact_at(sink, m.value); !r) return r;
    }
    return write_raw(sink, "}");
  }
  return write_scalar(sink, v);
}

template <Sink S>
WriteResult write_indent(S& sink, std::size_t level) {
  static constexpr std::string_view kSpaces = "                                                                ";
  std::size_t n = level * 2;
  while (n > 0) {
    std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
    if (!sink.write(kSpaces.substr(0, k))) return std::unexpected(WriteError::refused);
    n -= k;
  }
  return {};
}

template <Sink S>
WriteResult write_pretty_at(S& sink, const Value& v, std::size_t level) {
  if (const Array* a = v.if_array()) {
    if (a->empty()) return write_raw(sink, "[]");
    if (!sink.write("[\n")) return std::unexpected(WriteError::refused);
    bool first = true;
    for (const Value& e : *a) {
      if (!first && !sink.write(",\n")) return std::unexpected(WriteError::refused);
      first = false;
      if (auto r = write_indent(sink, level + 1); !r) return r;
      if (auto r = write_pretty_at(sink, e, level + 1); !r) return r;
    }
    if (!sink.write("\n")) return std::unexpected(WriteError::refused);
    if (auto r = write_indent(sink, level); !r) return r;
    return write_raw(sink, "]");
  }
  if (const Object* o = v.if_object()) {
    if (o->empty()) return write_raw(sink, "{}");
    if (!sink.write("{\n")) return std::unexpected(WriteError::refused);
    bool first = true;
    for (const Member& m : *o) {
      if (!first && !sink.write(",\n")) return std::unexpected(WriteError::refused);
      first = false;
      if (auto r = write_indent(sink, level + 1); !r) return r;
      if (auto r = write_string(sink, m.key); !r) return r;
      if (!sink.write(": ")) return std::unexpected(WriteError::refused);
      if (auto r = write_pretty_at(sink, m.value, level + 1); !r) return r;
    }
    if (!sink.write("\n")) return std::unexpected(WriteError::refused);
    if (auto r = write_indent(sink, level); !r) return r;
    return write_raw(sink, "}");
  }
  return write_scalar(sink, v);
}
}  // namespace detail

// Compact: no white space between tokens.
template <Sink S>
WriteResult write_compact(const Value& value, S& sink) {
  return detail::write_compact_at(sink, value);
}

// Pretty: "{" and a line break, each member on its own line indented by two spaces per level as key, ": " and
// value, "," at the end of every line but the last, the closing bracket on its own line at the parent's
// indentation; arrays the same with one element per line; "{}" and "[]" when empty. No final line break.
template <Sink S>
WriteResult write_pretty(const Value& value, S& sink) {
  return detail::write_pretty_at(sink, value, 0);
}

// Append to `out`. On failure `out` may hold a partial text; callers drop it.
WriteResult write_compact(const Value& value, std::string& out);
WriteResult write_pretty(const Value& value, std::string& out);

// The whole text in a new string.
[[nodiscard]] std::expected<std::string, WriteError> to_compact(const Value& value);
[[nodiscard]] std::expected<std::string, WriteError> to_pretty(const Value& value);

}  // namespace desktop_core::json
