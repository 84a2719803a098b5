/*
 * Loads an executable's version block from the file beside it, after checking that the executable
 * itself opens, and turns the bytes into 16-bit units; failures come back as VersionInfoError
 * values.
 */
#include "shell/platform/linux/version_standin.hpp"

#include <cerrno>

#include "core/util/whole_file.hpp"
#include "shell/import_env/checks.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

namespace {
using import_env::VersionInfoError;
}  // namespace

std::expected<import_env::VersionResource, VersionInfoError> load_version_resource(const std::string& exe) {
  if (exe.find('\0') != std::string::npos) return std::unexpected(VersionInfoError::nul_in_path);
  // As on Windows: only a file that opens and reads can be said to have no resource.
  if (!import_env::open_regular_file(exe)) return std::unexpected(VersionInfoError::unreadable);
  namespace whole_file = desktop_core::util::whole_file;
  const auto bytes = whole_file::read(exe + ".version", import_env::kMaxVersionResource);
  if (!bytes) {
    if (bytes.error().kind() == desktop_core::util::io::ErrorKind::FileTooLarge) {
      return std::unexpected(VersionInfoError::too_large);
    }
    // Among the remaining read errors only a file that does not exist counts as no resource;
    // others, such as denied access, are unreadable.
    return std::unexpected(bytes.error().os_code() == ENOENT ? VersionInfoError::no_resource
                                                             : VersionInfoError::unreadable);
  }
  if (bytes->empty()) return std::unexpected(VersionInfoError::no_resource);
  import_env::VersionResource resource;
  resource.size = static_cast<std::uint32_t>(bytes->size());
  // Rounds up so that an odd last byte gets a unit: bytes 41 00 42 give units 0x0041 and 0x0042,
  // while size stays 3.
  resource.units.assign((bytes->size() + 1) / 2, u'\0');
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const auto byte = static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]));
    resource.units[i / 2] = static_cast<char16_t>(resource.units[i / 2] | (i % 2 ? byte << 8 : byte));
  }
  return resource;
}

}  // namespace velquarin_desktop_lib::platform::linux_ports
