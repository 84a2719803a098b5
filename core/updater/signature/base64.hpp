#pragma once

// The base64 readers under the updater's key and signature texts. Both are strict: a text that does not encode
// its bytes in exactly one way is refused, so that no two texts stand for the same key or signature.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop_core::updater {

// The standard alphabet with "=" padding: the length a multiple of 4, and the bytes, encoded again, exactly the
// text (which refuses non-zero padding bits and missing or extra padding). None when refused.
std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text);

// Texts longer than this are refused by decode_base64_lines.
inline constexpr std::size_t kMaxLinesText = 4096;

// A base64 text whose bytes are text lines: at most kMaxLinesText characters, decoded strictly, every byte
// printable ASCII, tab, LF or CR. One final line end (CR LF, else LF) is dropped, the rest split at LF; every line
// but the last loses one trailing CR, and a CR anywhere else refuses the text. None when refused.
std::optional<std::vector<std::string>> decode_base64_lines(std::string_view text);

}  // namespace desktop_core::updater
