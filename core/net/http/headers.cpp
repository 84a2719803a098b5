/*
 * Stores headers in a plain list and answers lookups by scanning it, with case folded by hand for
 * ASCII only. Names are lowered once on entry, so a lookup folds just the name asked for. The
 * views handed out point into the stored values and must not outlive them.
 */
#include "core/net/http/headers.hpp"

#include <algorithm>

namespace desktop_core::net::http {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `stored` must already be lower case, as only `asked` is folded: a stored "Host" would match
// nothing. Comparing sizes first keeps std::equal from running past the end of `asked`.
bool same_name(std::string_view stored, std::string_view asked) {
  return stored.size() == asked.size() &&
         std::equal(stored.begin(), stored.end(), asked.begin(), [](char a, char b) { return a == lower(b); });
}

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool is_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // The empty test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

void HeaderMap::add(std::string_view name, std::string_view value) { add(name, WipingBytes(value)); }

void HeaderMap::add(std::string_view name, WipingBytes value) {
  entries_.push_back(Header{lower_ascii(name), std::move(value)});
}

std::vector<std::string_view> HeaderMap::values(std::string_view name) const {
  std::vector<std::string_view> found;
  for (const Header& h : entries_)
    if (same_name(h.name, name)) found.push_back(h.value.view());
  return found;
}

std::optional<std::string_view> HeaderMap::first(std::string_view name) const {
  for (const Header& h : entries_)
    if (same_name(h.name, name)) return h.value.view();
  return std::nullopt;
}

bool has_unsupported_encoding(const HeaderMap& headers) {
  for (const std::string_view value : headers.values("content-encoding")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      // Without a further comma the part runs to the end of the value, and the next start lies
      // past it, which ends the loop. For "identity, br" the parts are "identity" and, from index
      // 9, " br", trimmed to "br", which gives true.
      const std::size_t comma = std::min(value.find(',', start), value.size());
      std::string_view part = value.substr(start, comma - start);
      while (!part.empty() && is_trimmed(part.front())) part.remove_prefix(1);
      while (!part.empty() && is_trimmed(part.back())) part.remove_suffix(1);
      if (!part.empty() && !same_name("identity", part)) return true;
      start = comma + 1;
    }
  }
  return false;
}

}  // namespace desktop_core::net::http
