#pragma once

// Standard Base64 (the "+" and "/" alphabet, padded with "="), written into storage the caller chose, so that a
// caller with wiping buffers leaves no copy behind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop_core::util::base64 {

// The encoded length of `bytes` bytes.
constexpr std::size_t encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

// Writes the encoding of `bytes` to `out`, which holds at least encoded_size(bytes.size()) characters.
void encode_into(std::span<const std::uint8_t> bytes, char* out);

// The encoding of `bytes` as a string, for values that are no secret.
std::string encode(std::span<const std::uint8_t> bytes);

// The strict form, which gives every byte sequence exactly one text: a length that is a multiple of 4, only the
// alphabet, "=" only as the last one or two characters, and the unused low bits of the last symbol before the
// padding zero. The empty text is zero bytes.
//
// The byte count the text stands for (three per four symbols, less the padding), or none when its length is not
// a multiple of 4. Looks at the length and the last two characters only: decode_strict_into checks the rest.
std::optional<std::size_t> strict_decoded_size(std::string_view text);
// Decodes `text` in one pass into `out`, which holds exactly strict_decoded_size(text) bytes; false when the text
// breaks the strict form (out is then partly written: the caller wipes what it must).
bool decode_strict_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace desktop_core::util::base64
