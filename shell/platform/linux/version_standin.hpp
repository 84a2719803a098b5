#pragma once

// The version resource of an executable as this machine keeps it: executables here carry none of their own, so a
// file beside the executable, "<exe>.version", holds the resource block exactly as the Windows call hands it over
// (VS_VERSION_INFO, UTF-16 little-endian); its length is the size the call reports.

#include <expected>
#include <string>

#include "shell/import_env/version_info.hpp"

namespace velquarin_desktop_lib::platform::linux_ports {

// The resource of `exe`, or: nul_in_path; unreadable when the executable itself does not open and read as a
// regular file, or the stand-in cannot be read; no_resource when it does and there is no stand-in (or an empty
// one); too_large for a stand-in over 1 MiB.
std::expected<import_env::VersionResource, import_env::VersionInfoError> load_version_resource(const std::string& exe);

}  // namespace velquarin_desktop_lib::platform::linux_ports
