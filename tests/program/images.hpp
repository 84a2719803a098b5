#pragma once

// What the program suite reads of the images the program shows: a PNG's size, and whether two PNGs hold the same
// pixels however each was encoded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace program_suite {

// Width and height from the PNG's header; none for a file that is not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::filesystem::path& file);

// Both decode, with the same size, and every pixel's colour and alpha are equal.
bool same_pixels(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace program_suite
