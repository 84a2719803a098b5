#include "core/updater/signature/base64.hpp"

#include <algorithm>
#include <array>

#include "core/updater/text_lines.hpp"
#include "core/util/base64.hpp"

namespace desktop_core::updater {

namespace {

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return values;
}();

bool line_byte(std::uint8_t b) { return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r'; }

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);

  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : digits) {
    const std::int8_t value = kValues[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;  // outside the alphabet, or "=" before the end
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> held));
    }
  }
  // Encoding again refuses what the loop lets through: a lone digit, the wrong padding, non-zero padding bits.
  std::string again(util::base64::encoded_size(bytes.size()), '\0');
  util::base64::encode_into(bytes, again.data());
  if (again != text) return std::nullopt;
  return bytes;
}

std::optional<std::vector<std::string>> decode_base64_lines(std::string_view text) {
  if (text.size() > kMaxLinesText) return std::nullopt;
  const auto bytes = decode_base64_strict(text);
  if (!bytes || !std::all_of(bytes->begin(), bytes->end(), line_byte)) return std::nullopt;
  return split_lines(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

}  // namespace desktop_core::updater
