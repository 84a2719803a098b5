/*
 * Turns the constants of the generated header into the settings objects and text views that the
 * start context reads, so that header is included here and not by the callers.
 */
#include "shell/service_settings.hpp"

#include <string>

#include "service_settings_values.hpp"

namespace velquarin_desktop_lib::service_settings {

desktop_core::updater::UpdaterSettings updater_settings(std::string_view current_version) {
  desktop_core::updater::UpdaterSettings settings;
  settings.current_version = std::string(current_version);
  // With an empty constant, `public_key` keeps the value its type gives it.
  if (!service_values::kUpdatePublicKey.empty()) settings.public_key = std::string(service_values::kUpdatePublicKey);
  settings.dev_switches = {service_values::kUpdateDevSwitch1, service_values::kUpdateDevSwitch2};
  settings.ad_hoc = service_values::kUpdateAdHoc;
  return settings;
}

// The view points into a constant of this translation unit, so it stays valid for the whole run.
std::string_view update_target_name() { return service_values::kUpdateTarget; }

std::string_view analytics_endpoint() { return service_values::kAnalyticsEndpoint; }

std::string_view analytics_app_secret() { return service_values::kAnalyticsAppSecret; }

// Each call builds a fresh copy, secrets included; no trust is set here, so the type's default
// stands.
desktop_core::net::CloudEndpoints cloud_endpoints() {
  desktop_core::net::CloudEndpoints endpoints;
  endpoints.api_host = std::string(service_values::kCloudHost);
  // The speech host is the constant named for the relay.
  endpoints.speech_host = std::string(service_values::kRelayHost);
  endpoints.update_host = std::string(service_values::kUpdateHost);
  endpoints.api_secret = desktop_core::util::secret::SecretBytes(service_values::kCloudAppSecret);
  endpoints.speech_secret = desktop_core::util::secret::SecretBytes(service_values::kSpeechAppSecret);
  return endpoints;
}

}  // namespace velquarin_desktop_lib::service_settings
