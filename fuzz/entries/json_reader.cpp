// The JSON reader against what any text must give: a failure classified inside the text, or a value that obeys
// the options, writes in both forms and reads back the same, agrees with Boost.JSON's reading of the same text
// (numbers within a few units in the last place, Boost's doubles not being correctly rounded), and, for a lone
// number, equals the standard library's exact conversion.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "fuzz/entries.hpp"

namespace vq_fuzz {
namespace {

namespace json = desktop_core::json;
namespace bj = boost::json;

// A byte at a time, as the standard states it: the reader's word and vector steps must answer the same.
std::size_t plain_first_invalid_utf8(std::string_view text) {
  // Unsigned bytes keep values from 0x80 up positive in the masks and comparisons below, also
  // where char is signed.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned c = s[i];
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The high bits of the lead byte give the length of the sequence and the low bits start the
    // code point. A stray continuation byte or one from 0xF8 up matches no form and is itself the
    // bad byte.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, not at the end. The
    // test also keeps s[i + k] below within the text.
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits: for E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs this length. C0 80 decodes to 0, below 0x80, and is
    // refused as overlong; ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000,
    // past the last code point.
    const std::uint32_t least = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  // The size of the text means no bad byte; json_reader tests for validity by comparing with it.
  return n;
}

// Counts nested containers, the unit max_depth is checked in: a scalar is 0, an empty array 1,
// [[1]] 2.
std::size_t depth_of(const json::Value& v) {
  std::size_t deepest = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) deepest = std::max(deepest, depth_of(e));
    return deepest + 1;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) deepest = std::max(deepest, depth_of(m.value));
    return deepest + 1;
  }
  return 0;
}

// Order by unsigned bytes, with a prefix before the longer key: "a" before "ab". Empty keys skip
// memcmp, as the data pointer of an empty view may be null.
bool key_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c != 0 ? c < 0 : a.size() < b.size();
}

// Keys unique in every object and ascending when the members are sorted; no integer beyond 2^53 - 1 when wide
// integers become doubles.
Broken check_tree(const json::Value& v, bool sorted, bool wide_as_f64) {
  // 9007199254740991 may stay an integer, while 9007199254740992 must have become a double; the
  // same holds on the negative side.
  if (wide_as_f64 && ((v.if_u64() && *v.if_u64() > 9007199254740991ULL) ||
                      (v.if_i64() && *v.if_i64() < -9007199254740991LL))) {
    return "a wide integer kept as an integer";
  }
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (auto broken = check_tree(e, sorted, wide_as_f64)) return broken;
    }
  } else if (const auto* o = v.if_object()) {
    for (std::size_t i = 0; i < o->size(); ++i) {
      // Compares each key with all earlier ones, because in as_read order equal keys need not be
      // neighbours.
      for (std::size_t j = 0; j < i; ++j) {
        if ((*o)[i].key == (*o)[j].key) return "a key appears twice in one object";
      }
      if (sorted && i > 0 && !key_less((*o)[i - 1].key, (*o)[i].key)) return "members not in byte order of keys";
      if (auto broken = check_tree((*o)[i].value, sorted, wide_as_f64)) return broken;
    }
  }
  return std::nullopt;
}

bool close_doubles(double a, double b) {
  if (a == b) return true;  // 0.0 and -0.0 included
  // NaN fails here, and so does an infinity unless both are the same one. Signs must be compared
  // before fabs below removes them.
  if (!std::isfinite(a) || !std::isfinite(b) || std::signbit(a) != std::signbit(b)) return false;
  // For finite doubles of one sign the bit patterns rise with the magnitude, so their difference
  // counts steps between neighbouring doubles: 1.0 and the next double above it differ by 1. Up to
  // 16 steps pass.
  const auto ua = std::bit_cast<std::uint64_t>(std::fabs(a));
  const auto ub = std::bit_cast<std::uint64_t>(std::fabs(b));
  return (ua > ub ? ua - ub : ub - ua) <= 16;
}

// Any Boost number as a double, or nullopt for another kind. Integers are converted because the
// reader may hold as f64 what Boost keeps as an integer, as with wide_integers_as_f64.
std::optional<double> boost_number(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return std::nullopt;
}

// Boost keeps members in text order, the last value of a repeated key at its first position: the reader's
// as_read order; for by_key its members are sorted before the comparison.
Broken same_as_boost(const json::Value& ours, const bj::value& theirs, json::MemberOrder order) {
  switch (ours.kind()) {
    case json::Kind::null:
      if (!theirs.is_null()) return "null where Boost reads another kind";
      return std::nullopt;
    case json::Kind::boolean:
      if (!theirs.is_bool() || theirs.get_bool() != *ours.if_bool()) return "boolean differs from Boost";
      return std::nullopt;
    case json::Kind::u64:
      // Boost may hold a non-negative integer as int64 or as uint64, so both are accepted. The
      // sign is tested before the cast, which would turn -1 into 2^64 - 1.
      if ((theirs.is_uint64() && theirs.get_uint64() == *ours.if_u64()) ||
          (theirs.is_int64() && theirs.get_int64() >= 0 &&
           static_cast<std::uint64_t>(theirs.get_int64()) == *ours.if_u64())) {
        return std::nullopt;
      }
      return fmt::format("integer {} differs from Boost", *ours.if_u64());
    case json::Kind::i64:
      if (theirs.is_int64() && theirs.get_int64() == *ours.if_i64()) return std::nullopt;
      return fmt::format("integer {} differs from Boost", *ours.if_i64());
    case json::Kind::f64: {
      // Empty when Boost has no number here, which counts as a difference; the -1.0 in the message
      // then only fills the gap.
      const auto number = boost_number(theirs);
      // Boost reads some zeros with huge exponents as NaN or infinity (0e400); the lone number check covers them.
      if (number && (!std::isfinite(*number) || close_doubles(*ours.if_f64(), *number))) return std::nullopt;
      return fmt::format("number {} differs from Boost's {}", *ours.if_f64(), number.value_or(-1.0));
    }
    case json::Kind::string:
      if (!theirs.is_string() || std::string_view(theirs.get_string()) != *ours.if_string()) {
        return "string differs from Boost";
      }
      return std::nullopt;
    case json::Kind::array: {
      const auto& a = *ours.if_array();
      // The sizes must agree before the loop indexes both arrays by the same i.
      if (!theirs.is_array() || theirs.get_array().size() != a.size()) return "array differs from Boost";
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (auto broken = same_as_boost(a[i], theirs.get_array()[i], order)) return broken;
      }
      return std::nullopt;
    }
    case json::Kind::object: {
      const auto& o = *ours.if_object();
      if (!theirs.is_object() || theirs.get_object().size() != o.size()) return "object differs from Boost";
      // Pointers are sorted rather than the members, so Boost's object stays as it was parsed.
      std::vector<const bj::key_value_pair*> members;
      for (const auto& m : theirs.get_object()) members.push_back(&m);
      if (order == json::MemberOrder::by_key) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return key_less(a->key(), b->key()); });
      }
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (std::string_view(members[i]->key()) != o[i].key) return "member keys differ from Boost";
        if (auto broken = same_as_boost(o[i].value, members[i]->value(), order)) return broken;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A text that is one number alone: the reader's value must be the exact conversion.
Broken check_lone_number(std::string_view text, const json::Value& v) {
  constexpr std::string_view kSpace = " \t\n\r";
  // A lone number may have whitespace around it, which from_chars does not skip: " 12\n" becomes
  // "12". The min covers a text of whitespace alone, where the search gives npos.
  text.remove_prefix(std::min(text.find_first_not_of(kSpace), text.size()));
  text.remove_suffix(text.size() - (text.find_last_not_of(kSpace) + 1));
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (const auto* u = v.if_u64()) {
    std::uint64_t n = 0;
    if (std::from_chars(first, last, n).ec != std::errc() || n != *u) return "integer is not its text's value";
  } else if (const auto* i = v.if_i64()) {
    std::int64_t n = 0;
    if (std::from_chars(first, last, n).ec != std::errc() || n != *i) return "integer is not its text's value";
  } else if (const auto* d = v.if_f64()) {
    double x = 0;
    const auto [ptr, ec] = std::from_chars(first, last, x);
    // Out of range covers both too large and too small and gives no usable x. Of these the reader
    // may accept only what it takes as zero, such as 1e-400; a value for 1e400 is reported.
    if (ec == std::errc::result_out_of_range) {
      if (*d != 0) return "a number out of range read as other than zero";
    } else if (ec != std::errc() || ptr != last ||
               std::bit_cast<std::uint64_t>(x) != std::bit_cast<std::uint64_t>(*d)) {
      // The comparison above is by bits, so -0.0 and 0.0 count as different, which == would not
      // show.
      return fmt::format("number {} is not the exact value of its text", *d);
    }
  }
  return std::nullopt;
}

}  // namespace

Broken json_reader(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The first byte sets the options and the rest is the text. For example 13 (binary 01101) gives
  // as_read, keep_last, wide integers as doubles and, from bits 3 and 4, kDepths[1], a depth of 1.
  const auto flags = static_cast<unsigned char>(input[0]);
  const std::string_view text = input.substr(1);
  json::Options options;
  options.order = (flags & 1) != 0 ? json::MemberOrder::as_read : json::MemberOrder::by_key;
  options.duplicates = (flags & 2) != 0 ? json::Duplicates::refuse : json::Duplicates::keep_last;
  options.wide_integers_as_f64 = (flags & 4) != 0;
  constexpr std::size_t kDepths[] = {127, 1, 3, 64};
  options.max_depth = kDepths[(flags >> 3) & 3];

  // Settled before parsing, since the checks on both a refusal and a value below rely on this
  // offset.
  const std::size_t bad_utf8 = json::first_invalid_utf8(text);
  if (bad_utf8 != plain_first_invalid_utf8(text)) return "first_invalid_utf8 misplaces the first bad byte";

  bj::parse_options boost_options;
  // Far above the reader's largest depth of 127, so that Boost does not refuse for its nesting a
  // text the reader takes.
  boost_options.max_depth = 100000;
  boost::system::error_code boost_error;
  const bj::value theirs = bj::parse(text, boost_error, {}, boost_options);

  auto value = json::parse(text, options);
  if (!value) {
    const json::ParseError& e = value.error();
    // An offset equal to the size is allowed: it marks an error at the end of the input.
    if (e.offset > text.size()) return "error offset beyond the text";
    // Holds in both directions: a text with a bad byte must be refused as invalid_utf8 even if it
    // has other errors, and a UTF-8 text must never get that code.
    if ((e.code == json::ParseCode::invalid_utf8) != (bad_utf8 < text.size())) {
      return "invalid_utf8 answered for a UTF-8 text, or another code for a text that is not";
    }
    if (e.code == json::ParseCode::invalid_utf8 && e.offset != bad_utf8) return "invalid_utf8 at the wrong offset";
    if (e.code == json::ParseCode::ill_formed_key) return "the reader answered ill_formed_key";
    if (e.code == json::ParseCode::repeated_key && options.duplicates == json::Duplicates::keep_last) {
      return "repeated_key while keeping the last";
    }
    if (e.end_of_input != (e.offset == text.size())) return "end_of_input does not match the offset";
    // The size test comes first because text[e.offset] may be read only for an offset inside the
    // text.
    if (e.code == json::ParseCode::too_deep &&
        (e.offset == text.size() || (text[e.offset] != '[' && text[e.offset] != '{'))) {
      return "too_deep answered where no container opens";
    }
    // Only invalid_json is held against Boost; codes such as too_deep and repeated_key come from
    // the options, and Boost may well read those texts.
    if (e.code == json::ParseCode::invalid_json && !boost_error) return "refused a text that Boost reads";
    return std::nullopt;
  }

  if (bad_utf8 != text.size()) return "read a text that is not UTF-8";
  if (depth_of(*value) > options.max_depth) return "read containers deeper than max_depth";
  if (auto broken = check_tree(*value, options.order == json::MemberOrder::by_key, options.wide_integers_as_f64)) {
    return broken;
  }
  // Boost refuses exponents beyond its range (1e-9999999999) that the reader takes as zero or refuses as too big.
  if (boost_error && boost_error != bj::error::exponent_overflow) {
    return fmt::format("read a text that Boost refuses ({})", boost_error.message());
  }
  // After an exponent overflow Boost has no value to compare, so only the checks that do not need
  // it go on.
  if (!boost_error) {
    if (auto broken = same_as_boost(*value, theirs, options.order)) return broken;
  }
  // A number at the root means the text is that number and whitespace, as check_lone_number
  // expects.
  if (value->is_number()) {
    if (auto broken = check_lone_number(text, *value)) return broken;
  }

  // Both forms are read back with the same options, so member order, integer handling and the
  // depth limit match those that made the value.
  for (auto written : {json::to_compact(*value), json::to_pretty(*value)}) {
    if (!written) return "a value the reader gave could not be written";
    auto back = json::parse(*written, options);
    if (!back || !(*back == *value)) return "a written value reads back different";
  }
  return std::nullopt;
}

}  // namespace vq_fuzz
