#pragma once

// The version resource of an executable as this machine keeps it: a text file beside it, "<exe>.version", with
// the lines "ProductName=", "ProductVersion=" and "InternalName=". Executables here carry no resource of their
// own; the file stands for it.

#include <cstdint>
#include <expected>
#include <string>

namespace velquarin_desktop_lib::platform::linux_ports {

struct VersionInfo {
  std::string product_name;
  std::string product_version;
  std::string internal_name;
};

// The resource, or a failure code: 0 the path holds a NUL, 1 there is no resource, 2 it cannot be read.
std::expected<VersionInfo, std::uint8_t> read_version_info(const std::string& exe);

}  // namespace velquarin_desktop_lib::platform::linux_ports
