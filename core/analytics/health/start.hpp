#pragma once

// What the start reads for the analytics, and the app_start of a start that has no client: the device cached in
// the launch state, the migration's activation from the configuration's migratedFrom, and the app_start event of
// a failed or safe start, which its caller writes into the root outbox file.

#include <filesystem>
#include <optional>

#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/json/value.hpp"

namespace desktop_core::analytics::health {

// The deviceId of launch-state.json in `data_dir` with the cohort bucket of its text exactly as stored; none when
// the document has none. The text is not checked here: the builders check it.
std::optional<Device> read_cached_device(const std::filesystem::path& data_dir);

// The activation that a migratedFrom object names: "shell" the string "electron", "migrationId" a lower-case UUID
// shape of 36 characters and "version" a version text. None without an object (no log), else none after WARN
// "analytics: migratedFrom of the profile is not an Electron migration; no activation is reported".
std::optional<MigrationActivation> migration_activation_from_profile(const std::optional<json::Object>& migrated_from);

// The app_start of a start without a client: with the device cached in the settings' data directory (or none),
// the settings' clock and random source. None when the builder refuses, or after INFO "analytics: this host is
// not one the shared contract names; the health event is skipped" (event_type app_start).
std::optional<DesktopEvent> report_app_start(const RecorderContext& context, const StartFacts& facts);

}  // namespace desktop_core::analytics::health
