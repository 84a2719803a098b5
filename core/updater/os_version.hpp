#pragma once

// Operating-system versions as the updater reads them: the parts of a version text (split at every "." keeping
// empty pieces; every part a plain decimal number that fits 64 bits), the minimum a manifest names, the running
// system's version and the source that reads it.

#include <charconv>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace desktop_core::updater {

struct PartCursor {
  std::span<const std::string_view> pieces;
  std::size_t index = 0;
};

// The next part, or none: at the end, or refused with `failed` set for an empty piece, a non-digit, a leading
// "0" (other than "0" itself) or a value beyond 64 bits.
inline std::optional<std::uint64_t> parse_version_part(PartCursor& cursor, bool& failed) {
  if (cursor.index >= cursor.pieces.size()) return std::nullopt;
  const std::string_view piece = cursor.pieces[cursor.index];
  std::uint64_t value = 0;
  const bool digits_only = !piece.empty() && piece.find_first_not_of("0123456789") == std::string_view::npos;
  const bool leading_zero = piece.size() > 1 && piece.front() == '0';
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (!digits_only || leading_zero || error != std::errc() || end != piece.data() + piece.size()) {
    failed = true;
    return std::nullopt;
  }
  ++cursor.index;
  return value;
}

// Every part of the text, or none when one is refused.
inline std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  PartCursor cursor{pieces};
  std::vector<std::uint64_t> parts;
  bool failed = false;
  while (auto part = parse_version_part(cursor, failed)) parts.push_back(*part);
  if (failed) return std::nullopt;
  return parts;
}

// A Windows build number: the third part of "10.0.<build>".
struct WindowsBuild {
  std::uint64_t build = 0;
  friend auto operator<=>(const WindowsBuild&, const WindowsBuild&) = default;
};

// Three numbers compared in order: a macOS major.minor.patch, and the running system's major, minor and build.
struct OsTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const OsTriple&, const OsTriple&) = default;
};

// A system version as a manifest's minimum names it: a build number on Windows, a triple on macOS.
using OsVersion = std::variant<WindowsBuild, OsTriple>;

// The text read for the target: with `windows` only three parts whose first is 10 and second 0 (the build number
// is the third); without it two or three parts, patch 0 when there are two. None for anything else. Logs nothing.
std::optional<OsVersion> parse_os_version(bool windows, std::string_view text);

// Reads the running system's version. Blocks (it may run a command); the updater runs it on the blocking pool.
class OsVersionSource {
 public:
  virtual ~OsVersionSource() = default;
  // None when the version could not be read.
  virtual std::optional<OsTriple> read() = 0;
};

}  // namespace desktop_core::updater
