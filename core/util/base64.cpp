#include "core/util/base64.hpp"

#include <array>

namespace desktop_core::util::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kBad = 0x01000000;

// One table per place in a group of four symbols: the symbol's six bits already shifted to their place in the
// group's 24 bits, or kBad. Four lookups and ORs decode a group, and one test of the high byte checks it.
constexpr std::array<std::array<std::uint32_t, 256>, 4> kPlaced = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (auto& table : tables) table.fill(kBad);
  for (std::uint32_t i = 0; i < 64; ++i) {
    const auto c = static_cast<unsigned char>(kAlphabet[i]);
    tables[0][c] = i << 18;
    tables[1][c] = i << 12;
    tables[2][c] = i << 6;
    tables[3][c] = i;
  }
  return tables;
}();

std::uint32_t group(const unsigned char* s) {
  return kPlaced[0][s[0]] | kPlaced[1][s[1]] | kPlaced[2][s[2]] | kPlaced[3][s[3]];
}

std::size_t padding_of(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
}

}  // namespace

void encode_into(std::span<const std::uint8_t> bytes, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (rest == 2 ? std::uint32_t(bytes[i + 1]) << 8 : 0);
  *out++ = kAlphabet[(v >> 18) & 63];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out = '=';
}

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out(encoded_size(bytes.size()), '\0');
  encode_into(bytes, out.data());
  return out;
}

std::optional<std::size_t> strict_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  return text.size() / 4 * 3 - padding_of(text);
}

bool decode_strict_into(std::string_view text, std::span<std::uint8_t> out) {
  const auto size = strict_decoded_size(text);
  if (!size || *size != out.size()) return false;
  if (text.empty()) return true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* d = out.data();
  const std::size_t whole = text.size() / 4 - 1;  // every group but the last has no padding
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < whole; ++g, s += 4, d += 3) {
    const std::uint32_t v = group(s);
    bad |= v;
    d[0] = static_cast<std::uint8_t>(v >> 16);
    d[1] = static_cast<std::uint8_t>(v >> 8);
    d[2] = static_cast<std::uint8_t>(v);
  }
  if ((bad & 0xFF000000) != 0) return false;

  // The last group: "=" stands for zero bits at its places and only there; the bits it leaves unused must be 0.
  const std::size_t padding = padding_of(text);
  std::array<unsigned char, 4> last = {s[0], s[1], s[2], s[3]};
  if (padding >= 1) last[3] = 'A';
  if (padding == 2) last[2] = 'A';
  const std::uint32_t v = group(last.data());
  if ((v & 0xFF000000) != 0) return false;
  if (padding == 1 && (v & 0xFF) != 0) return false;
  if (padding == 2 && (v & 0xFFFF) != 0) return false;
  d[0] = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) d[1] = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) d[2] = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace desktop_core::util::base64
