#pragma once

// Dotted major.minor.patch versions.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop_core::util::version {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // Exactly three dot-separated parts of ASCII digits, without leading zeros (but "0"), each fitting 32 bits.
  static std::optional<Version> parse(std::string_view text);
  // "major.minor.patch" in decimal.
  std::string fmt() const;

  friend auto operator<=>(const Version&, const Version&) = default;
};

}  // namespace desktop_core::util::version
