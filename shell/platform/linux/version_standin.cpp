#include "shell/platform/linux/version_standin.hpp"

#include <cerrno>
#include <fstream>

namespace velquarin_desktop_lib::platform::linux_ports {

std::expected<VersionInfo, std::uint8_t> read_version_info(const std::string& exe) {
  if (exe.find('\0') != std::string::npos) return std::unexpected(std::uint8_t{0});
  std::ifstream in(exe + ".version", std::ios::binary);
  if (!in) return std::unexpected(static_cast<std::uint8_t>(errno == ENOENT ? 1 : 2));
  VersionInfo info;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("ProductName=")) info.product_name = line.substr(12);
    if (line.starts_with("ProductVersion=")) info.product_version = line.substr(15);
    if (line.starts_with("InternalName=")) info.internal_name = line.substr(13);
  }
  if (in.bad()) return std::unexpected(std::uint8_t{2});
  return info;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
