#pragma once

// The settings of the services the program reaches over the network, as this executable was built with them: the
// updater's, the analytics' and the cloud hosts'. They are defined in one translation unit that each executable
// compiles against its own generated header: the program against the CMake cache's settings, the test build's
// configured program against loopback hosts and secrets drawn when the build was configured. Nothing changes them
// at run time.

#include <string_view>

#include "core/net/endpoints.hpp"
#include "core/updater/config.hpp"

namespace velquarin_desktop_lib::service_settings {

// The updater's settings with `current_version`; the public key text goes only to the updater's configuration.
desktop_core::updater::UpdaterSettings updater_settings(std::string_view current_version);
// The update target's name: "windows", "macos" or "none".
std::string_view update_target_name();

// The analytics service's base address and application secret (never logged); empty without analytics.
std::string_view analytics_endpoint();
std::string_view analytics_app_secret();

// The API host, the speech host, the update host and the secrets sent to the first two, with the system's trust.
desktop_core::net::CloudEndpoints cloud_endpoints();

}  // namespace velquarin_desktop_lib::service_settings
