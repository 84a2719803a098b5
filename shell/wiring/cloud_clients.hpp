#pragma once

// The cloud clients of this build: its endpoints, filled from the build settings, and the client builder that the
// normal start hands to the wiring.

#include <memory>

#include "core/bridge/endpoints.hpp"
#include "shell/wiring/wire_core.hpp"

namespace velquarin_desktop_lib::wiring {

// The build settings' API and speech hosts and their secrets, on port 443, trusting the system's store alone.
desktop_core::bridge::CloudEndpoints build_settings_endpoints();

// The client builder over `endpoints`, which every client it builds connects to and trusts; none when the TLS
// context cannot be made from their trust.
ClientBuilder build_cloud_clients(std::shared_ptr<const desktop_core::bridge::CloudEndpoints> endpoints);

}  // namespace velquarin_desktop_lib::wiring
