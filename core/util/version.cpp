/*
 * Parses versions strictly and formats them back, so a text that parses is reproduced exactly by
 * fmt().
 */
#include "core/util/version.hpp"

#include <fmt/format.h>

namespace desktop_core::util::version {

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  // Ten digits are enough for 4294967295 and keep value far from overflowing 64 bits before the
  // range check.
  if (part.empty() || part.size() > 10) return std::nullopt;
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  std::uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string Version::fmt() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace desktop_core::util::version
