#include "shell/platform/linux/version_standin.hpp"

#include <cerrno>
#include <sstream>

#include "core/util/whole_file.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

std::expected<VersionInfo, std::uint8_t> read_version_info(const std::string& exe) {
  if (exe.find('\0') != std::string::npos) return std::unexpected(std::uint8_t{0});
  namespace whole_file = desktop_core::util::whole_file;
  const auto text = whole_file::read(exe + ".version", whole_file::kSmallFileCap);
  if (!text) return std::unexpected(static_cast<std::uint8_t>(text.error().os_code() == ENOENT ? 1 : 2));
  std::istringstream in(*text);
  VersionInfo info;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("ProductName=")) info.product_name = line.substr(12);
    if (line.starts_with("ProductVersion=")) info.product_version = line.substr(15);
    if (line.starts_with("InternalName=")) info.internal_name = line.substr(13);
  }
  return info;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
