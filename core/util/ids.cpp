/*
 * Makes random hex tokens and version 4 UUID texts from a byte source the caller passes in, and
 * checks UUID texts. Both makers get their bytes through RandomSource::fill and hand its error
 * code on unchanged, before a digit is written. The checks depend on the text alone:
 * is_lower_uuid_text builds on is_lower_uuid_form, while checked_uuid_text stands apart and takes
 * either case.
 */
#include "core/util/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace desktop_core::util::ids {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::uint32_t> OsRandom::fill(std::span<std::uint8_t> buffer) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    // getrandom may give fewer bytes than asked for, so each round goes on from done; a call that
    // a signal interrupted is repeated.
    ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return kFailureCode;
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::expected<secret::SecretBytes, std::uint32_t> random_hex(const RandomSource& source, std::size_t n) {
  secret::SecretBytes raw(n);
  if (auto code = source.fill(raw.mutable_bytes())) return std::unexpected(*code);
  secret::SecretBytes text;
  text.reserve(2 * n);
  for (std::uint8_t byte : raw) {
    text.push_back(static_cast<std::uint8_t>(kHexDigits[byte >> 4]));
    text.push_back(static_cast<std::uint8_t>(kHexDigits[byte & 0x0f]));
  }
  return text;
}

std::expected<std::string, std::uint32_t> new_uuid_v4(const RandomSource& source) {
  std::array<std::uint8_t, 16> bytes{};
  if (auto code = source.fill(bytes)) return std::unexpected(*code);
  // Sets the version and variant bits and leaves the other 122 random: 0xff becomes 0x4f in byte 6
  // and 0xbf in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text places 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHexDigits[bytes[i] >> 4]);
    text.push_back(kHexDigits[bytes[i] & 0x0f]);
  }
  return text;
}

std::optional<std::string> checked_uuid_text(std::string_view text) {
  // Tested first, since the version check below would refuse both texts. The max UUID passes in
  // lower case only.
  if (text == "00000000-0000-0000-0000-000000000000" || text == "ffffffff-ffff-ffff-ffff-ffffffffffff") {
    return std::string(text);
  }
  if (text.size() != 36) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return std::nullopt;
  }
  if (text[14] < '1' || text[14] > '8') return std::nullopt;
  switch (text[19]) {
    case '8': case '9': case 'a': case 'b': case 'A': case 'B': break;
    default: return std::nullopt;
  }
  return std::string(text);
}

bool is_lower_uuid_form(std::string_view text) {
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !lower_hex(text[i])) return false;
  }
  return true;
}

bool is_lower_uuid_text(std::string_view text) {
  // Must come first: it ensures the 36 characters that the reads at 14 and 19 rely on.
  if (!is_lower_uuid_form(text)) return false;
  if (text[14] < '1' || text[14] > '8') return false;
  return text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b';
}

}  // namespace desktop_core::util::ids
