/*
 * Gathers what a start can report about itself: the cached device, the migration the profile
 * names, and an app_start event. report_app_start takes its constants from the settings, stops
 * when they name no host, and otherwise hands the device, the clock's time and the random source
 * to build_app_start, whose answer it returns unchanged. Nothing here stores the event; that is
 * left to the caller.
 */
#include "core/analytics/health/start.hpp"

#include <string>

#include "core/analytics/event_id.hpp"
#include "core/analytics/fields.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/log/log.hpp"
#include "core/store/launch_state.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::health {

std::optional<Device> read_cached_device(const std::filesystem::path& data_dir) {
  std::optional<std::string> id = store::launch_state::read_launch_state(data_dir).state.device_id;
  if (!id) return std::nullopt;
  // Taken while the id still holds its text, since the return below moves it away.
  const std::uint8_t bucket = cohort_bucket(*id);
  return Device{std::move(*id), bucket};
}

std::optional<MigrationActivation> migration_activation_from_profile(const std::optional<json::Object>& migrated_from) {
  if (!migrated_from) return std::nullopt;
  const auto text = [&](std::string_view key) -> const std::string* {
    const json::Value* value = migrated_from->find(key);
    return value ? value->if_string() : nullptr;
  };
  const std::string* shell = text("shell");
  const std::string* migration_id = text("migrationId");
  const std::string* version = text("version");
  // The null checks stand before the dereferences: text gives null for an absent key and for a
  // value that is not a string, so {"shell":"electron","version":1} ends at the warning.
  if (shell && *shell == "electron" && migration_id && util::ids::is_lower_uuid_form(*migration_id) && version &&
      checked_version_text(*version)) {
    return MigrationActivation{*migration_id, *version};
  }
  VQ_WARN(kLogTarget, "analytics: migratedFrom of the profile is not an Electron migration; no activation is reported");
  return std::nullopt;
}

std::optional<DesktopEvent> report_app_start(const RecorderContext& context, const StartFacts& facts) {
  const AnalyticsSettings& settings = context.settings;
  const EnvelopeConstants constants = settings.constants();
  if (!constants.host) {
    VQ_INFO(kLogTarget, "analytics: this host is not one the shared contract names; the health event is skipped",
            {"event_type", wire_name(EventType::app_start)});
    return std::nullopt;
  }
  const std::optional<Device> device = read_cached_device(settings.data_dir);
  return build_app_start(device, constants, facts, settings.clock->now_ms(), *settings.random);
}

}  // namespace desktop_core::analytics::health
