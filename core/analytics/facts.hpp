#pragma once

// The plain inputs of the analytics: this installation's device, the facts of a start, the migration's activation,
// the envelope's constants, and the settings with which events are recorded where no client runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/host_tags.hpp"
#include "core/analytics/lists.hpp"
#include "core/store/config_store.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics {

// Whole milliseconds since the Unix epoch, 0 before it.
using WallClock = store::config_store::WallClock;

// The device id this installation holds (its text exactly as held) and the cohort bucket of that text.
struct Device {
  std::string device_id;
  std::uint8_t cohort_bucket = 0;  // 0 to 9

  friend bool operator==(const Device&, const Device&) = default;
};

// What a start knows of itself. `reason` is a number in the list of the mode: the safe-start reasons for safe
// (0 counter to 5 unrecorded), the failed-start reasons for failed (0 store to 4 transport); normal has none.
struct StartFacts {
  std::optional<std::string> launch_id;
  bool streak_known = false;  // known only with the launch id
  std::uint32_t streak = 0;   // the tracker's unstable streak
  StartMode mode = StartMode::normal;
  std::uint8_t reason = 0;
  std::optional<ConfigState> config;  // how the configuration store opened; normal starts only

  friend bool operator==(const StartFacts&, const StartFacts&) = default;
};

// The Electron migration this profile came from, as its configuration names it.
struct MigrationActivation {
  std::string migration_id;
  std::string from_version;

  friend bool operator==(const MigrationActivation&, const MigrationActivation&) = default;
};

// What every event of this process carries beside its own facts. No host: this host is not one the shared
// contract names, and no health event is made.
struct EnvelopeConstants {
  std::string app_version;
  std::optional<HostTags> host;

  // The host from its texts ("win32" or "darwin", "x64" or "arm64"); any other text is no host.
  static EnvelopeConstants of(std::string_view app_version, std::string_view platform, std::string_view arch) {
    return EnvelopeConstants{std::string(app_version), host_tags(platform, arch)};
  }

  friend bool operator==(const EnvelopeConstants&, const EnvelopeConstants&) = default;
};

// What the records of a failed or safe start need where no client runs.
struct AnalyticsSettings {
  std::filesystem::path data_dir;
  std::string app_version;
  std::string platform;  // "win32" in this build
  std::string arch;      // "x64" in this build
  std::shared_ptr<const util::ids::RandomSource> random = std::make_shared<const util::ids::OsRandom>();
  std::shared_ptr<const WallClock> clock = store::config_store::system_wall_clock();

  EnvelopeConstants constants() const { return EnvelopeConstants::of(app_version, platform, arch); }
};

// The failed-start recorder's context: the settings, and the launch id and streak it makes start facts with.
struct RecorderContext {
  AnalyticsSettings settings;
  std::optional<std::string> launch_id;
  std::uint32_t streak = 0;
};

}  // namespace desktop_core::analytics
