#pragma once

// Standard Base64 (the "+" and "/" alphabet, padded with "="), written into storage the caller chose, so that a
// caller with wiping buffers leaves no copy behind.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace desktop_core::util::base64 {

// The encoded length of `bytes` bytes.
constexpr std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out`, which holds at least encoded_size(bytes.size()) characters.
void encode_into(std::span<const std::uint8_t> bytes, char* out);

// The encoding of `bytes` as a string, for values that are no secret.
std::string encode(std::span<const std::uint8_t> bytes);

}  // namespace desktop_core::util::base64
