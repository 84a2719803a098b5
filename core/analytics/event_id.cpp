/*
 * Computes event ids and cohort buckets purely from SHA-256 digests, with no clock, randomness or
 * stored state, so equal bytes give equal results in every run. Any change to the domain text, the
 * separators or the order of the parts changes every derived id.
 */
#include "core/analytics/event_id.hpp"

#include <cstddef>

#include "core/util/digest.hpp"

namespace desktop_core::analytics {

namespace {

constexpr std::string_view kIdDomain = "velquarin.desktop-event/v1";

using Digest = util::digest::Sha256;

Digest sha256(std::string_view bytes) { return util::digest::sha256(bytes); }

}  // namespace

std::string derive_event_id(std::string_view kind, std::string_view first,
                            std::initializer_list<std::string_view> further) {
  // The parts are short texts: one buffer and one digest call.
  std::string input;
  input.reserve(kIdDomain.size() + kind.size() + first.size() + 2 + further.size() * 40);
  input.append(kIdDomain);
  // The zero byte marks where a part ends: without it "ab" then "c" would hash the same as "a"
  // then "bc".
  input.push_back('\0');
  input.append(kind);
  input.push_back('\0');
  input.append(first);
  for (const std::string_view part : further) {
    input.push_back('\0');
    input.append(part);
  }
  Digest digest = sha256(input);
  digest[6] = static_cast<unsigned char>(0x80 | (digest[6] & 0x0F));
  // Keeps the low six bits and forces the top two to 10, so 0xFF becomes 0xBF and the digit
  // written is 8, 9, a or b.
  digest[8] = static_cast<unsigned char>(0x80 | (digest[8] & 0x3F));

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 0x0F]);
  }
  return id;
}

std::uint8_t cohort_bucket(std::string_view bytes) {
  const Digest digest = sha256(bytes);
  const std::uint32_t head = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                             (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  // A digest starting 00 00 01 02 gives 258, hence bucket 8.
  return static_cast<std::uint8_t>(head % 10);
}

}  // namespace desktop_core::analytics
