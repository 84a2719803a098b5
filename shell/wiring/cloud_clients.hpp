#pragma once

// The cloud clients of this build: its endpoints, filled from the build settings, and the client builder that the
// normal start hands to the wiring.

#include <expected>
#include <memory>
#include <optional>

#include "core/bridge/relay/ws/upgrade.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/tls/tls.hpp"
#include "core/rt/blocking.hpp"
#include "core/rt/clock.hpp"
#include "shell/wiring/wire_core.hpp"

namespace velquarin_desktop_lib::wiring {

// The build settings' API, speech and update hosts and the first two's secrets, on port 443, trusting the system's
// store alone.
desktop_core::net::CloudEndpoints build_settings_endpoints();

// The relay's dialer, built once at start over the endpoints' speech host: the program's one TLS context, the
// system resolver on `pool` (which outlives the dialer), `clock` for the attempts and deadlines, and the upgrade
// answer budget of 16384 bytes. None (the step failed) when the TLS context could not be made.
std::optional<std::shared_ptr<const desktop_core::bridge::relay::ws::RelayDialer>> build_relay_dialer(
    std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints,
    const std::expected<std::shared_ptr<const desktop_core::net::tls::TlsContext>, desktop_core::net::tls::TlsError>&
        tls,
    desktop_core::rt::BlockingPool& pool, std::shared_ptr<desktop_core::rt::Clock> clock);

// `system_tls` (a context of the system's trust alone) when `endpoints` trust nothing more, so that their clients
// share it; none otherwise.
std::shared_ptr<const desktop_core::net::tls::TlsContext> shared_tls_for(
    const desktop_core::net::CloudEndpoints& endpoints, std::shared_ptr<const desktop_core::net::tls::TlsContext> system_tls);

// The client builder over `endpoints`, which every client it builds connects to and trusts (its HTTP port, which
// the update feed shares, also goes where they fix the update host's address); none when the TLS context cannot
// be made from their trust. The relay's dialer resolves on `pool` and times on `clock`. `tls`, when given, is the
// context of the endpoints' trust that the program's other clients share; none: the builder makes its own.
ClientBuilder build_cloud_clients(std::shared_ptr<const desktop_core::net::CloudEndpoints> endpoints,
                                  desktop_core::rt::BlockingPool& pool, std::shared_ptr<desktop_core::rt::Clock> clock,
                                  std::shared_ptr<const desktop_core::net::tls::TlsContext> tls = nullptr);

}  // namespace velquarin_desktop_lib::wiring
