#pragma once

// Random tokens and UUID texts. The core never reaches the system's generator directly: it is handed a
// RandomSource.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/util/secret.hpp"

namespace desktop_core::util::ids {

// A random byte source. fill may be called from any thread at once.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills the whole buffer, or answers an error code.
  virtual std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const = 0;
};

// The system's generator (getrandom). Stateless. An empty buffer succeeds without a system call.
class OsRandom final : public RandomSource {
 public:
  // The code answered when the system cannot fill the buffer.
  static constexpr std::uint32_t kFailureCode = 65538;
  std::optional<std::uint32_t> fill(std::span<std::uint8_t> buffer) const override;
};

// 2n lower-case hex digits from n random bytes, or the source's code. The raw bytes are wiped; the token is held
// in a wiping buffer since it is often a secret (the worker's auth token is random_hex of 32 bytes).
std::expected<secret::SecretBytes, std::uint32_t> random_hex(const RandomSource& source, std::size_t n);

// A 36-character lower-case UUID version 4 text, or the source's code.
std::expected<std::string, std::uint32_t> new_uuid_v4(const RandomSource& source);

// A copy of text when it is a UUID of version 1 to 8 with the RFC 4122 variant (hex digits of either case), or
// the nil or max UUID; none otherwise. The case is kept.
std::optional<std::string> checked_uuid_text(std::string_view text);

// The lower-case UUID form alone: 36 bytes, hyphens at 8, 13, 18 and 23, every other byte 0-9 or a-f; the version
// and variant places may hold any of these digits.
bool is_lower_uuid_form(std::string_view text);

// The program's own ids in their stored form: the lower-case UUID form with version 1 to 8 and variant 8, 9, a
// or b (the nil and max texts are refused).
bool is_lower_uuid_text(std::string_view text);

}  // namespace desktop_core::util::ids
