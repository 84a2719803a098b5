#pragma once

// The line reader under the updater's key and signature texts. A line may end with CR LF; a CR anywhere else
// makes the whole text invalid.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_core::updater {

// The pieces of a text split at every LF, and the index of the last piece.
struct LineCursor {
  std::span<const std::string_view> pieces;
  std::size_t index = 0;
  std::size_t last = 0;
};

// The next line (one trailing CR dropped from every piece but the last), or none: at the end, or refused with
// `failed` set when a CR is left in the piece.
inline std::optional<std::string> take_text_line(LineCursor& cursor, bool& failed) {
  if (cursor.index >= cursor.pieces.size()) return std::nullopt;
  std::string_view piece = cursor.pieces[cursor.index];
  if (cursor.index < cursor.last && piece.ends_with('\r')) piece.remove_suffix(1);
  if (piece.find('\r') != std::string_view::npos) {
    failed = true;
    return std::nullopt;
  }
  ++cursor.index;
  return std::string(piece);
}

// Drops one final line ending (CR LF, else LF), splits the rest at every LF and collects the lines; none when a
// line is refused.
inline std::optional<std::vector<std::string>> split_lines(std::string_view text) {
  if (text.ends_with("\r\n")) {
    text.remove_suffix(2);
  } else if (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t lf = text.find('\n', start);
    pieces.push_back(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  LineCursor cursor{pieces, 0, pieces.size() - 1};
  std::vector<std::string> lines;
  bool failed = false;
  while (auto line = take_text_line(cursor, failed)) lines.push_back(std::move(*line));
  if (failed) return std::nullopt;
  return lines;
}

}  // namespace desktop_core::updater
