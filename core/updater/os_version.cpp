/*
 * Turns a version text into the target's kind of version, once version_parts has refused malformed
 * numbers.
 */
#include "core/updater/os_version.hpp"

namespace desktop_core::updater {

std::optional<OsVersion> parse_os_version(bool windows, std::string_view text) {
  const auto parts = version_parts(text);
  if (!parts) return std::nullopt;
  const std::vector<std::uint64_t>& p = *parts;
  if (windows) {
    if (p.size() != 3 || p[0] != 10 || p[1] != 0) return std::nullopt;
    return WindowsBuild{p[2]};
  }
  // "13.4" gives 13, 4, 0; a single "13" is refused.
  if (p.size() != 2 && p.size() != 3) return std::nullopt;
  return OsTriple{p[0], p[1], p.size() == 3 ? p[2] : 0};
}

}  // namespace desktop_core::updater
