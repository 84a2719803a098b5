/*
 * Checks a string against one of three fixed grammars, byte by byte, without allocating or
 * changing anything. The character classes are plain ASCII ranges, so the answer does not depend
 * on the locale and a byte of 0x80 or above fails them all.
 */
#include "core/ipc/wire/text_forms.hpp"

#include <algorithm>

namespace desktop_core::ipc::wire {

namespace {

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_digit(c) || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_slug(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64) return false;
  // Refuses a leading "-", which the scan below would accept; text[0] relies on the empty check
  // above.
  if (!is_lower(text[0]) && !is_digit(text[0])) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_lower(c) || is_digit(c) || c == '-'; });
}

bool is_slash_pair(std::string_view text) noexcept {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view name = text.substr(0, slash);
  // Only the first "/" splits: in "a/b/c" the rest is "b/c", which fails because "/" is not in its
  // class.
  const std::string_view rest = text.substr(slash + 1);
  if (name.empty() || name.size() > 32 || !std::all_of(name.begin(), name.end(), is_lower)) return false;
  if (rest.empty() || rest.size() > 64) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; });
}

bool is_dashed_form(std::string_view text) noexcept {
  const std::size_t dash = text.find('-');
  const std::string_view head = text.substr(0, dash);
  std::size_t groups = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = head.find('.', start);
    const std::string_view group = head.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Catches "1..2" and also "1.2.", where start equals the size of head and the last group is
    // empty.
    if (group.empty() || !std::all_of(group.begin(), group.end(), is_digit)) return false;
    if (++groups > 3) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few groups end the loop normally: "1.2" arrives here with 2.
  if (groups != 3) return false;
  if (dash == std::string_view::npos) return true;
  const std::string_view tail = text.substr(dash + 1);
  return !tail.empty() &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

}  // namespace desktop_core::ipc::wire
