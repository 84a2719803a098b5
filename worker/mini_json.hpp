#pragma once

// Just enough JSON for the worker's side of the link: reading the host's control messages and quoting texts for the
// messages the worker writes. Independent of the desktop core's JSON on purpose.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velquarin_worker::mini_json {

struct Value {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;  // a repeated key keeps its last value

  const Value* member(std::string_view name) const;
  // The member as a string, or nullopt when it is missing or not a string.
  std::optional<std::string> string_member(std::string_view name) const;
  std::optional<double> number_member(std::string_view name) const;
};

// Parses one complete JSON text (surrounding whitespace allowed). Nesting beyond 256 levels is refused.
std::optional<Value> parse(std::string_view text);

// The text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

}  // namespace velquarin_worker::mini_json
