#pragma once

// Digests of texts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace desktop_core::util::digest {

using Sha256 = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `text`.
Sha256 sha256(std::string_view text);

// The SHA-256 digest of `text` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace desktop_core::util::digest
