/*
 * Turns base64 text into bytes or into text lines, with an empty optional for every refusal; the
 * line reader runs the strict decoder first and gives its bytes to split_lines.
 */
#include "core/updater/signature/base64.hpp"

#include <algorithm>

#include "core/updater/text_lines.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::updater {

namespace {

bool line_byte(std::uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  const auto size = util::base64::strict_decoded_size(text);
  if (!size) return std::nullopt;
  std::vector<std::uint8_t> bytes(*size);
  // The buffer already has its final length, but the decoder can still refuse the text.
  if (!util::base64::decode_strict_into(text, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::string>> decode_base64_lines(std::string_view text) {
  if (text.size() > kMaxLinesText) return std::nullopt;
  const auto bytes = decode_base64_strict(text);
  // A CR passes this filter wherever it stands; split_lines then refuses a misplaced one.
  if (!bytes || !std::all_of(bytes->begin(), bytes->end(), line_byte)) return std::nullopt;
  return split_lines(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace desktop_core::updater
