#pragma once

// The paced relay frames of the stand-in worker: each carries its number in its first four bytes (big-endian), then
// filler up to its size, so that whoever receives them back can check their order and that none was lost. Header
// only and free of the desktop core, so the stand-in and the tests that read its record share the one layout.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin_worker::relay_frames {

inline constexpr std::size_t kNumberSize = 4;

// Frame `number` of `size` bytes; `size` below kNumberSize is raised to it.
inline std::string numbered(std::uint32_t number, std::size_t size) {
  std::string out(size < kNumberSize ? kNumberSize : size, 'x');
  for (std::size_t i = 0; i < kNumberSize; ++i) {
    out[i] = static_cast<char>((number >> (8 * (kNumberSize - 1 - i))) & 0xFF);
  }
  return out;
}

// The number a frame carries; nullopt for a payload shorter than the number.
inline std::optional<std::uint32_t> number_of(std::string_view payload) {
  if (payload.size() < kNumberSize) {
    return std::nullopt;
  }
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kNumberSize; ++i) {
    n = n << 8 | static_cast<unsigned char>(payload[i]);
  }
  return n;
}

}  // namespace velquarin_worker::relay_frames
