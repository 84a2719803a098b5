#pragma once

// The version resource of an installer built for this machine, which has no resources: the last lines of the
// installer's own bytes, so that its signature covers them.
//   \n<kVersionTrailerMarker>\nProductName=<name>\nProductVersion=<version>\n
// The marker line must lie within the file's last kVersionTrailerCap bytes; the two values are non-empty and free
// of control characters. LinuxFsPort::file_version reads it.

#include <cstddef>
#include <string>
#include <string_view>

namespace velquarin_desktop_lib::platform::linux_ports {

inline constexpr std::string_view kVersionTrailerMarker = "#velquarin-version-trailer";
inline constexpr std::size_t kVersionTrailerCap = 4096;

inline std::string version_trailer(std::string_view product_name, std::string_view product_version) {
  return "\n" + std::string(kVersionTrailerMarker) + "\nProductName=" + std::string(product_name) +
         "\nProductVersion=" + std::string(product_version) + "\n";
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
