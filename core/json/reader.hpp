#pragma once

// The strict JSON reader. It checks the whole text for UTF-8 first, then reads exactly one value (RFC 8259;
// white space is space, tab, line feed and carriage return), and answers the first failure in text order with
// its classification and byte offset.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/json/value.hpp"

namespace desktop_core::json {

enum class ParseCode : std::uint8_t {
  invalid_utf8,       // the text is not UTF-8 (checked over the whole text before anything else)
  invalid_json,       // any failure not listed below: syntax, bad escape, trailing text, end of input
  ill_formed_string,  // a \u escape leaves an unpaired UTF-16 surrogate
  ill_formed_number,  // a number literal outside the range of a double (1e400)
  ill_formed_key,     // never answered by `parse`; for callers' own key checks ("__proto__")
  too_deep,           // opening a container beyond Options::max_depth
  repeated_key,       // a key occurs twice in one object, with Duplicates::refuse
  over_limit,         // the text's cost passed Options::cost_limit (answered as soon as it does)
};

// The code's name as spelled above ("invalid_utf8", ...).
[[nodiscard]] std::string_view as_str(ParseCode code);

struct ParseError {
  ParseCode code;
  std::size_t offset;  // byte offset where the failure was found
  bool end_of_input;   // the text ended inside the value (or was empty or only white space)

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

enum class Duplicates : std::uint8_t {
  keep_last,  // the last value wins (at the position where the key first appeared, for MemberOrder::as_read)
  refuse,     // repeated_key at the second occurrence
};

enum class MemberOrder : std::uint8_t {
  by_key,   // members sorted in ascending byte order of their keys
  as_read,  // members in the order of the text
};

struct Options {
  // Containers nested this deep are read; opening one more fails with too_deep. The top container is level 1.
  // Copying, writing and destroying a value recurse once per level, so keep this in the hundreds.
  std::size_t max_depth = 127;
  Duplicates duplicates = Duplicates::keep_last;
  MemberOrder order = MemberOrder::by_key;
  // Integers whose magnitude is above 2^53 - 1 become the nearest double (numbers that a double cannot hold
  // exactly stop posing as integers).
  bool wide_integers_as_f64 = false;
  // A bound on what reading the text may build: its cost is 32 + its length in bytes, plus 32 for every ',',
  // 128 for every '[' and 632 for every '{' outside strings. The reader counts as it goes and stops with
  // over_limit once the count passes the bound, so a small text that would expand into a large tree is refused
  // before the tree is built. A text that fails otherwise first may still cost more: count it with a scan of
  // its own when that matters.
  std::uint64_t cost_limit = UINT64_MAX;
  // When set, receives the text's whole cost after a read that succeeds (so a later, smaller bound can be
  // applied without counting again).
  std::uint64_t* cost_counted = nullptr;
};

// Number forms: an integer literal without fraction or exponent is u64 when >= 0 and fits, i64 when < 0 and
// fits (down to -2^63); "-0", any literal with a fraction or exponent, and integers outside those ranges are
// f64. A double out of range is ill_formed_number; one that underflows reads as zero.
[[nodiscard]] std::expected<Value, ParseError> parse(std::string_view text, const Options& options = {});

// The offset of the first byte that breaks UTF-8 (overlongs, surrogates and values above U+10FFFF included),
// or text.size() when the text is valid.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view text) noexcept;
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  return first_invalid_utf8(text) == text.size();
}

struct LineColumn {
  std::size_t line;    // from 1
  std::size_t column;  // from 1, in bytes since the line's start
};
// The line and column of a byte offset of `text` (for error texts).
[[nodiscard]] LineColumn line_column(std::string_view text, std::size_t offset) noexcept;

}  // namespace desktop_core::json
