/*
 * Turns the endpoints into an HTTP port and a relay dialer that use one TLS context.
 * build_cloud_clients only stores its arguments; the work happens when the returned builder is
 * called, and a failed step there gives none instead of partly built clients.
 */
#include "shell/wiring/cloud_clients.hpp"

#include "core/bridge/relay/dial/dial.hpp"
#include "core/net/https/https_port.hpp"
#include "core/util/ids.hpp"
#include "shell/service_settings.hpp"

namespace velquarin_desktop_lib::wiring {

namespace net = desktop_core::net;
namespace bridge = desktop_core::bridge;
namespace tls = desktop_core::net::tls;
namespace rt = desktop_core::rt;

net::CloudEndpoints build_settings_endpoints() { return service_settings::cloud_endpoints(); }

std::optional<std::shared_ptr<const bridge::relay::ws::RelayDialer>> build_relay_dialer(
    std::shared_ptr<const net::CloudEndpoints> endpoints,
    const std::expected<std::shared_ptr<const tls::TlsContext>, tls::TlsError>& tls, rt::BlockingPool& pool,
    std::shared_ptr<rt::Clock> clock) {
  // `!tls` catches a failed context and `!*tls` a null one, so both are ruled out before the
  // dialer is given `*tls`.
  if (!endpoints || !tls || !*tls || !clock) return std::nullopt;
  return bridge::relay::dial::make_relay_dialer(std::move(endpoints),
                                                {*tls, std::move(clock), bridge::relay::dial::system_resolver(pool)},
                                                std::make_shared<const desktop_core::util::ids::OsRandom>());
}

std::shared_ptr<const tls::TlsContext> shared_tls_for(const net::CloudEndpoints& endpoints,
                                                      std::shared_ptr<const tls::TlsContext> system_tls) {
  // A default Trust adds nothing to the system's store. With anything more the answer is null,
  // which makes build_cloud_clients create its own context.
  return endpoints.trust == tls::Trust{} ? std::move(system_tls) : nullptr;
}

ClientBuilder build_cloud_clients(std::shared_ptr<const net::CloudEndpoints> endpoints, rt::BlockingPool& pool,
                                  std::shared_ptr<rt::Clock> clock, std::shared_ptr<const tls::TlsContext> shared) {
  // The pool is held as a bare pointer and must outlive the builder; the rest is shared ownership.
  // Calls copy the captures and do not use them up.
  return [endpoints = std::move(endpoints), pool = &pool, clock = std::move(clock),
          shared = std::move(shared)]() -> std::optional<CloudClients> {
    if (!endpoints) return std::nullopt;
    // A shared context is wrapped as a success, so the steps below treat both sources alike.
    auto tls = shared ? std::expected<std::shared_ptr<const tls::TlsContext>, tls::TlsError>(shared)
                      : tls::TlsContext::make(endpoints->trust);
    // May be called with a failed `tls`: it then answers none, and the next line returns.
    auto dialer = build_relay_dialer(endpoints, tls, *pool, clock);
    if (!tls || !dialer) return std::nullopt;
    auto http = desktop_core::net::https::make_port(*tls, desktop_core::net::https::fixed_hosts(*endpoints));
    return CloudClients{endpoints, std::move(http), *tls, std::move(*dialer)};
  };
}

}  // namespace velquarin_desktop_lib::wiring
