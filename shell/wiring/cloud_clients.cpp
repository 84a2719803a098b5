#include "shell/wiring/cloud_clients.hpp"

#include "build_settings.hpp"
#include "core/net/https/https_port.hpp"

namespace velquarin_desktop_lib::wiring {

namespace bridge = desktop_core::bridge;
using desktop_core::util::secret::SecretBytes;

bridge::CloudEndpoints build_settings_endpoints() {
  bridge::CloudEndpoints endpoints;
  endpoints.api_host = std::string(build_settings::kCloudHost);
  endpoints.speech_host = std::string(build_settings::kRelayHost);
  endpoints.api_secret = SecretBytes(build_settings::kCloudAppSecret);
  endpoints.speech_secret = SecretBytes(build_settings::kSpeechAppSecret);
  return endpoints;
}

ClientBuilder build_cloud_clients(std::shared_ptr<const bridge::CloudEndpoints> endpoints) {
  return [endpoints = std::move(endpoints)]() -> std::optional<CloudClients> {
    if (!endpoints) return std::nullopt;
    auto tls = desktop_core::net::tls::TlsContext::make(endpoints->trust);
    if (!tls) return std::nullopt;
    return CloudClients{endpoints, desktop_core::net::https::make_port(*tls), *tls};
  };
}

}  // namespace velquarin_desktop_lib::wiring
