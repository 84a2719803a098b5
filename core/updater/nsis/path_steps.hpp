/*
 * Judges paths by their text alone; validate_install_dir also asks the canonicaliser it is given.
 * The comparisons rest on normalize: equal and ancestor_by compare the lists from components,
 * which takes a path only if normalize does, while within, overlap and overlaps_any compare
 * normalised texts, and layout combines these three. The command-line steps and
 * validate_install_dir do not normalise: they check the text as given and pass it on unchanged.
 */
#pragma once

// The steps of the path rules, written once over the form of a path: the Windows form (drive paths, both
// separators, ASCII case ignored where the rules ignore it) and this machine's POSIX form ("/" paths, where names
// differing in case are different files). Internal to path_rules.cpp and posix_rules.cpp.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/import/journal/dir/windows_name.hpp"
#include "core/updater/nsis/path_rules.hpp"
#include "core/util/utf8.hpp"

namespace desktop_core::updater::nsis::steps {

inline bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

inline bool ends_with_exe(std::string_view text) {
  return text.size() >= 4 && ascii_iequal(text.substr(text.size() - 4), ".exe");
}

// The pieces of `text` between the separators, empty ones kept.
inline std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  // n separators give n + 1 pieces, so "a//b" split at "/" is "a", "", "b", and an empty text is
  // one empty piece. The pieces are views into `text`, which must outlive them.
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    // After a trailing separator start equals the size and still yields a last empty piece, by
    // which names_after_root refuses "C:\app\".
    start = end + 1;
  }
}

// The templates below call these static members by name, so WindowsForm and PosixForm must offer
// the same set.
struct WindowsForm {
  static constexpr std::string_view kSeparators = "\\/";
  static constexpr char kSeparator = '\\';  // the one the rules write, and the one a location must use
  static constexpr std::size_t kRootSize = 3;

  // A letter, ":" and a separator: `any_separator` false admits only "\".
  static bool rooted(std::string_view p, bool any_separator) {
    return p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' &&
           (p[2] == '\\' || (any_separator && p[2] == '/'));
  }
  static std::string root_of(std::string_view p) { return std::string(p.substr(0, 2)) + '\\'; }
  // "\\?\" before a drive letter, ":" and "\".
  static std::string_view without_verbatim(std::string_view p) {
    // Seven bytes are the prefix's four and the three of "C:\". Another verbatim form, such as
    // "\\?\UNC\", keeps its prefix and is then refused by is_absolute for want of a drive.
    if (p.size() >= 7 && p.starts_with("\\\\?\\") && ascii_letter(p[4]) && p[5] == ':' && p[6] == '\\') {
      p.remove_prefix(4);
    }
    return p;
  }
  static bool same_name(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }
  static bool same_text(std::string_view a, std::string_view b) { return text_equal_ignoring_case(a, b); }
  // ':' only as the drive's; '/' never: the installer would read it as the start of an option.
  static bool args_char_ok(char32_t c, std::size_t at) { return c == ':' ? at == 1 : c != '/'; }
  // At most 238 UTF-16 units.
  static bool short_enough(std::string_view p) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < p.size();) {
      const auto scalar = util::utf8::decode_at(p, i);
      // A character from U+10000 up takes two UTF-16 units: 119 of them fill the 238 units, though
      // they are 476 bytes of UTF-8.
      units += scalar.value >= 0x10000 ? 2 : 1;
      i += scalar.length;
    }
    return units <= 238;
  }
};

struct PosixForm {
  static constexpr std::string_view kSeparators = "/";
  static constexpr char kSeparator = '/';
  static constexpr std::size_t kRootSize = 1;

  static bool rooted(std::string_view p, bool) { return !p.empty() && p[0] == '/'; }
  static std::string root_of(std::string_view) { return "/"; }
  static std::string_view without_verbatim(std::string_view p) { return p; }
  static bool same_name(std::string_view a, std::string_view b) { return a == b; }
  static bool same_text(std::string_view a, std::string_view b) { return a == b; }
  // '/' is the separator here; ':' never, as the installer's option syntax would take it for a drive.
  static bool args_char_ok(char32_t c, std::size_t) { return c != ':'; }
  // At most 238 bytes.
  static bool short_enough(std::string_view p) { return p.size() <= 238; }
};

inline bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = util::utf8::decode_at(text, i);
    // A genuine U+FFFD in the text takes three bytes, so the replacement value with length 1 marks
    // a byte that did not decode.
    if (scalar.value == util::utf8::kReplacement && scalar.length == 1) return false;
    i += scalar.length;
  }
  return true;
}

inline bool control_point(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Every component after the root, split at the form's own separator, is a valid Windows name (an empty one is
// not: a doubled or trailing separator).
template <class Form>
bool names_after_root(std::string_view p) {
  // substr needs at least kRootSize bytes, so a caller must have checked the size or the root
  // first.
  const auto names = split(p.substr(Form::kRootSize), std::string_view(&Form::kSeparator, 1));
  return std::all_of(names.begin(), names.end(),
                     [](std::string_view name) { return import::journal::dir::is_valid_windows_name(name); });
}

// A root, at least one more byte, and plain names after the root.
template <class Form>
bool plain_path(std::string_view p) {
  return p.size() > Form::kRootSize && Form::rooted(p, false) && names_after_root<Form>(p);
}

template <class Form>
bool is_absolute(std::string_view p) {
  // A NUL is refused because calls taking C strings would end the path there; ".." is refused
  // rather than resolved, since text alone cannot tell where a linked directory's parent lies.
  if (!Form::rooted(p, true) || p.find('\0') != std::string_view::npos) return false;
  const auto parts = split(p, Form::kSeparators);
  return std::none_of(parts.begin(), parts.end(), [](std::string_view part) { return part == ".."; });
}

template <class Form>
std::optional<std::string> normalize(std::string_view p) {
  p = Form::without_verbatim(p);
  if (!is_absolute<Form>(p)) return std::nullopt;
  // The root already ends with the separator, so `first` keeps the loop from adding another:
  // "C:/a//./b/" becomes "C:\a\b".
  std::string out = Form::root_of(p);
  bool first = true;
  for (const auto part : split(p.substr(Form::kRootSize), Form::kSeparators)) {
    if (part.empty() || part == ".") continue;
    // Windows drops trailing dots and blanks from a name, so "a." and "a" could be one file under
    // two texts.
    if (part.back() == '.' || part.back() == ' ') return std::nullopt;
    if (!first) out += Form::kSeparator;
    out += part;
    first = false;
  }
  return out;
}

template <class Form>
std::optional<std::vector<std::string>> components(std::string_view p) {
  // normalize serves only as the check; the pieces come from the text given. "C:/a/./b" gives
  // "C:", "a", "b".
  if (!normalize<Form>(p)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto part : split(Form::without_verbatim(p), Form::kSeparators)) {
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

template <class Form>
bool equal(std::string_view a, std::string_view b) {
  const auto x = components<Form>(a);
  const auto y = components<Form>(b);
  // A path that does not normalise equals nothing, itself included. The sizes are compared before
  // std::equal, which takes its length from x alone.
  return x && y && x->size() == y->size() && std::equal(x->begin(), x->end(), y->begin(), Form::same_name);
}

template <class Form, class Same>
bool ancestor_by(std::string_view a, std::string_view b, Same same) {
  const auto x = components<Form>(a);
  const auto y = components<Form>(b);
  // Strictly fewer components, so a path is not its own ancestor.
  return x && y && x->size() < y->size() && std::equal(x->begin(), x->end(), y->begin(), same);
}

template <class Form>
bool ancestor(std::string_view a, std::string_view b) {
  return ancestor_by<Form>(a, b, Form::same_name);
}

// `inner` lies inside `outer`, both normalised.
template <class Form>
bool inside(std::string_view outer, std::string_view inner) {
  if (inner.size() <= outer.size() || !inner.starts_with(outer)) return false;
  // Without the separator test "C:\app" would hold "C:\apple", whose byte 6 is "l". A root ends
  // with the separator itself, so a longer text beginning with it lies inside.
  return outer.back() == Form::kSeparator || inner[outer.size()] == Form::kSeparator;
}

template <class Form>
bool within(std::string_view root, std::string_view p) {
  const auto r = normalize<Form>(root);
  const auto q = normalize<Form>(p);
  return r && q && inside<Form>(*r, *q);
}

template <class Form>
bool overlap(std::string_view a, std::string_view b) {
  const auto x = normalize<Form>(a);
  const auto y = normalize<Form>(b);
  // Wider than inside: no separator is asked for, so "C:\app" and "C:\apple" overlap.
  return !x || !y || x->starts_with(*y) || y->starts_with(*x);
}

template <class Form>
bool overlaps_any(std::string_view p, std::span<const std::string> list) {
  const auto q = normalize<Form>(p);
  // Only a root ends with a separator once normalised.
  if (!q || q->back() == Form::kSeparator) return true;
  return std::any_of(list.begin(), list.end(), [&](const std::string& entry) {
    const auto e = normalize<Form>(entry);
    // Equality is tested first, so after starts_with the entry is longer than q and the index is
    // in range. With q "C:\data", the entry "C:\data\keys" counts and "C:\database" does not.
    return e && (*e == *q || (e->starts_with(*q) && (*e)[q->size()] == Form::kSeparator));
  });
}

template <class Form>
LayoutResult layout(const LayoutCheck& check) {
  // Normalising comes first, so a bad directory is reported as unsound even when a member is
  // missing too.
  for (const auto* path : {&check.roots[0], &check.roots[1], &check.others[0], &check.others[1]}) {
    if (!normalize<Form>(*path)) return LayoutResult::unsound;
  }
  if (!check.directories_only) {
    if (!check.members[0]) return LayoutResult::first_member_missing;
    if (!check.members[1]) return LayoutResult::unsound;
    if (!within<Form>(check.roots[0], *check.members[0]) || !within<Form>(check.roots[1], *check.members[1])) {
      return LayoutResult::unsound;
    }
    if (overlaps_any<Form>(check.roots[0], check.protected_paths) ||
        overlaps_any<Form>(check.roots[1], check.protected_paths)) {
      return LayoutResult::protected_overlap;
    }
  }
  // Runs with directories_only as well. Each root is compared with each other path, but the two
  // roots are not compared with one another.
  for (const auto& root : check.roots) {
    for (const auto& other : check.others) {
      if (overlap<Form>(root, other)) return LayoutResult::prefix_overlap;
    }
  }
  return LayoutResult::acceptable;
}

template <class Form>
std::optional<std::string> installer_args(bool no_restart, std::string_view dir) {
  if (dir.empty()) return std::nullopt;
  for (std::size_t i = 0; i < dir.size();) {
    const auto scalar = util::utf8::decode_at(dir, i);
    const char32_t c = scalar.value;
    // A byte that breaks UTF-8 is refused with the rest: the text goes onto a command line.
    if (c == util::utf8::kReplacement && scalar.length == 1) return std::nullopt;
    // i is a byte offset, so on Windows a colon passes only at offset 1, as in "C:\App".
    if (control_point(c) || c == '|' || c == '"' || c == '%' || c == '*' || c == '<' || c == '>' || c == '?' ||
        !Form::args_char_ok(c, i)) {
      return std::nullopt;
    }
    i += scalar.length;
  }
  return std::string(no_restart ? "/P /UPDATE /D=" : "/P /UPDATE /R /D=") + std::string(dir);
}

template <class Form>
std::expected<std::string, UninstallRefusal> uninstall_args(std::string_view dir) {
  std::string lower(dir);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  // The directory stands unquoted beside the real options, so text that could read as one more
  // option is refused. Only the search uses the lower-case copy; the result carries the directory
  // as given.
  const bool hidden_option = lower.find("/d=") != std::string::npos || dir.find("--") != std::string_view::npos;
  if (hidden_option || !plain_path<Form>(dir)) return std::unexpected(UninstallRefusal::refused);
  std::string text;
  for (const auto option : kUninstallOptions) {
    text += option;
    text += ' ';
  }
  return text + std::string(kUninstallDirOption) + std::string(dir);
}

template <class Form>
std::optional<std::string> split_command(std::string_view cmd) {
  // The cast matters where char is signed: UTF-8 bytes of 0x80 and up would be negative there and
  // count as control characters.
  if (cmd.empty() || std::any_of(cmd.begin(), cmd.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
    return std::nullopt;
  }
  std::string_view exe;
  std::string_view rest;
  if (cmd.front() == '"') {
    const std::size_t close = cmd.find('"', 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (close + 1 < cmd.size() && cmd[close + 1] != ' ') return std::nullopt;
    exe = cmd.substr(1, close - 1);
    rest = cmd.substr(close + 1);
  } else {
    // Starts at 4, the length of ".exe". "C:\a.exe.d\b.exe /S" is not cut after "a.exe", as "."
    // follows; exe ends at "b.exe" and rest is " /S".
    for (std::size_t end = 4; end <= cmd.size() && exe.empty(); ++end) {
      if (ends_with_exe(cmd.substr(0, end)) && (end == cmd.size() || cmd[end] == ' ')) {
        exe = cmd.substr(0, end);
        rest = cmd.substr(end);
      }
    }
    if (exe.empty()) return std::nullopt;
  }
  if (!ends_with_exe(exe) || !is_absolute<Form>(exe) || exe.find('"') != std::string_view::npos ||
      rest.find('"') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(exe);
}

template <class Form>
std::expected<std::string, InstallDirClass> validate_install_dir(const std::optional<std::string>& location,
                                                                 std::string_view running_exe,
                                                                 const Canonicalise& canonicalise) {
  using enum InstallDirClass;
  if (!location) return std::unexpected(no_location);
  std::string_view dir = *location;
  if (dir.empty()) return std::unexpected(refused);
  if (dir.front() == '"') {
    if (dir.size() == 1) return std::unexpected(refused);
    // An opening quote without a closing one stays in place and fails the root check below.
    if (dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
  }
  // The text checks all come before the first canonicalise call, so a location they refuse never
  // reaches it. The root is checked before names_after_root, which cuts it off.
  if (!Form::rooted(dir, false) || !valid_utf8(dir) || !Form::short_enough(dir)) return std::unexpected(refused);
  if (dir.find('%') != std::string_view::npos || dir.size() == Form::kRootSize) return std::unexpected(refused);
  if (!names_after_root<Form>(dir)) return std::unexpected(refused);

  const std::string recorded(dir);
  const auto canonical_dir = canonicalise(recorded);
  if (!canonical_dir) return std::unexpected(classify_io_error(canonical_dir.error()));
  // A location that passes through a link resolves to another text and is refused.
  if (!Form::same_text(*canonical_dir, recorded)) return std::unexpected(refused);
  const auto canonical_exe = canonicalise(std::string(running_exe));
  if (!canonical_exe) return std::unexpected(classify_io_error(canonical_exe.error()));
  if (!Form::same_text(*canonical_exe, recorded + Form::kSeparator + std::string(kInstalledExeName))) {
    return std::unexpected(not_running_here);
  }
  return recorded;
}

}  // namespace desktop_core::updater::nsis::steps
