/*
 * Turns JSON text into an owned tree of Value nodes, offers typed lookups on that tree, and writes
 * strings back out as JSON literals. Parsing is recursive descent over a single cursor: value()
 * picks a branch from the first character, and object() and array() call it again for their
 * children. Failure travels up as false through every level, so a caller of parse() gets either a
 * complete tree or nullopt, never a partial one. The lookups likewise report a missing or mistyped
 * member as an empty result.
 */
#include "worker/mini_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace velquarin_worker::mini_json {
namespace {

// Bounds recursion so that deeply nested input fails instead of exhausting the stack. The root is
// depth 0 and the test is strictly greater, so 257 nested arrays parse and 258 do not.
constexpr int kMaxDepth = 256;

// Holds only a view of the input, so the text must outlive the parser. Decoded strings are copied
// into the tree. The cursor never passes the end of the text, which the substr() calls rely on,
// since they throw for a start beyond it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<Value> run() {
    Value v;
    if (!value(v, 0)) {
      return std::nullopt;
    }
    skip_ws();
    // Only whitespace may follow the root value. This also catches leftovers the token readers do
    // not look at, such as the x in "truex".
    if (pos_ != text_.size()) {
      return std::nullopt;
    }
    return v;
  }

 private:
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return false;
    }
    pos_ += word.size();
    return true;
  }

  bool value(Value& out, int depth) {
    if (depth > kMaxDepth) {
      return false;
    }
    skip_ws();
    if (pos_ >= text_.size()) {
      return false;
    }
    char c = text_[pos_];
    if (c == '{') {
      return object(out, depth);
    }
    if (c == '[') {
      return array(out, depth);
    }
    if (c == '"') {
      out.kind = Value::Kind::string;
      return string(out.text);
    }
    if (c == 't' || c == 'f') {
      out.kind = Value::Kind::boolean;
      out.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out.kind = Value::Kind::null;
      return literal("null");
    }
    // Anything unrecognised lands here, including a stray ']' or '}', and number() rejects it for
    // lack of a digit.
    return number(out);
  }

  bool object(Value& out, int depth) {
    out.kind = Value::Kind::object;
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      std::string key;
      // A key is required on every pass, so the trailing comma in {"a":1,} fails here.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) {
        return false;
      }
      skip_ws();
      if (pos_ >= text_.size() || text_[pos_] != ':') {
        return false;
      }
      ++pos_;
      Value child;
      if (!value(child, depth + 1)) {
        return false;
      }
      // With duplicate keys the last one wins: {"a":1,"a":2} yields 2.
      out.members.insert_or_assign(std::move(key), std::move(child));
      skip_ws();
      if (pos_ >= text_.size()) {
        return false;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  bool array(Value& out, int depth) {
    out.kind = Value::Kind::array;
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Value child;
      // After a comma this must find another value, so [1,] fails when value() meets the bracket.
      if (!value(child, depth + 1)) {
        return false;
      }
      out.items.push_back(std::move(child));
      skip_ws();
      if (pos_ >= text_.size()) {
        return false;
      }
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Reads exactly four hex digits of either case, shifting each in as the low nibble: 00e9 becomes
  // 0xe9.
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) {
      return false;
    }
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Encodes one code point as one to four UTF-8 bytes. The caller has already combined or rejected
  // surrogates, so cp is at most 0x10ffff. For example, 0xe9 becomes c3 a9.
  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        return true;
      }
      // The cast matters where char is signed: bytes of 0x80 and above would otherwise be negative
      // and be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        return false;
      }
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) {
        return false;
      }
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) {
            return false;
          }
          if (cp >= 0xd800 && cp < 0xdc00) {
            std::uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") {
              return false;
            }
            pos_ += 2;
            if (!hex4(low) || low < 0xdc00 || low >= 0xe000) {
              return false;
            }
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          } else if (cp >= 0xdc00 && cp < 0xe000) {
            return false;
          }
          put_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  bool number(Value& out) {
    std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
    }
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        ++pos_;
      }
      return pos_ > from;
    };
    // A leading zero stands alone. In 01 the cursor stops before the 1, which the caller then
    // rejects as unexpected text.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) {
        return false;
      }
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
        ++pos_;
      }
      if (!digits()) {
        return false;
      }
    }
    // strtod needs a terminated string, which a view does not guarantee.
    std::string copy(text_.substr(start, pos_ - start));
    out.kind = Value::Kind::number;
    out.number = std::strtod(copy.c_str(), nullptr);
    // Well-formed numbers too large for a double, such as 1e999, come back as infinity and fail
    // the parse.
    return std::isfinite(out.number);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The returned pointer refers into this tree, so it is valid only while the owning Value lives and
// the entry stays in place.
const Value* Value::member(std::string_view name) const {
  if (kind != Kind::object) {
    return nullptr;
  }
  auto it = members.find(std::string(name));
  return it == members.end() ? nullptr : &it->second;
}

std::optional<std::string> Value::string_member(std::string_view name) const {
  const Value* v = member(name);
  if (v == nullptr || v->kind != Kind::string) {
    return std::nullopt;
  }
  return v->text;
}

std::optional<double> Value::number_member(std::string_view name) const {
  const Value* v = member(name);
  if (v == nullptr || v->kind != Kind::number) {
    return std::nullopt;
  }
  return v->number;
}

std::optional<Value> parse(std::string_view text) { return Parser(text).run(); }

// Returns the text with its surrounding quotes included. Bytes from 0x20 up, other than the quote
// and backslash, are copied unchanged, so UTF-8 sequences pass through intact.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace velquarin_worker::mini_json
