#pragma once

// The top-level members of a compact JSON object text as written, name and raw value text, so that a test can
// hold a written document to its members byte for byte without reading it back through the JSON layer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq_test {

using RawMembers = std::vector<std::pair<std::string, std::string>>;

// Members of `text` ("{" name ":" value ("," name ":" value)* "}", no white space) in their order; none when the
// text is not of that shape. Member names are taken as they are written, without unescaping.
inline std::optional<RawMembers> raw_members(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  RawMembers members;
  std::size_t i = 1;
  const std::size_t end = text.size() - 1;
  // The end of the string that starts at text[at] (a quote), just past its closing quote.
  auto string_end = [&](std::size_t at) -> std::optional<std::size_t> {
    for (std::size_t k = at + 1; k < end; ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return std::nullopt;
  };
  while (i < end) {
    if (text[i] != '"') return std::nullopt;
    const auto name_end = string_end(i);
    if (!name_end || *name_end >= end || text[*name_end] != ':') return std::nullopt;
    std::string name(text.substr(i + 1, *name_end - i - 2));
    std::size_t k = *name_end + 1;
    const std::size_t value_start = k;
    int depth = 0;
    while (k < end && (depth > 0 || text[k] != ',')) {
      if (text[k] == '"') {
        const auto after = string_end(k);
        if (!after) return std::nullopt;
        k = *after;
        continue;
      }
      if (text[k] == '{' || text[k] == '[') ++depth;
      if (text[k] == '}' || text[k] == ']') --depth;
      ++k;
    }
    if (depth != 0 || k == value_start) return std::nullopt;
    members.emplace_back(std::move(name), std::string(text.substr(value_start, k - value_start)));
    if (k < end && k + 1 == end) return std::nullopt;  // a comma before the closing brace
    i = k < end ? k + 1 : k;
  }
  return members;
}

// The raw value of one member, or none.
inline std::optional<std::string> raw_member(std::string_view text, std::string_view name) {
  const auto members = raw_members(text);
  if (!members) return std::nullopt;
  for (const auto& [key, value] : *members) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace vq_test
