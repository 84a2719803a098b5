#pragma once

// Whether this build updates itself, and against what: decided once at start from the settings compiled into the
// program. A refusal is final for the process; the wiring logs it and builds none of the updater.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/updater/signature/signature.hpp"
#include "core/util/version.hpp"

namespace desktop_core::updater {

// The build's settings as the wiring fills them. The public key text is never logged.
struct UpdaterSettings {
  std::string current_version;
  std::optional<std::string> public_key;  // the base64 of the two-line public key file
  std::optional<std::string> team_id;     // the signing team, used only on macOS
  std::array<bool, 2> dev_switches{};     // development builds only: either needs a local feed, never offered
  bool ad_hoc = false;                    // signed ad hoc
};

// The platform the updater serves, as the wiring chooses it.
enum class Target : std::uint8_t { macos = 0, windows = 1, none = 2 };

// The one configuration the feed, the download, the installer backend and the machine share. Immutable.
struct UpdaterConfig {
  std::filesystem::path updates_dir;  // the data root's "updates": the staging directory
  PublicKey public_key;
  std::optional<std::string> team_id;  // exactly 10 characters on macOS; none on Windows
  util::version::Version current_version;
  Target target = Target::windows;
};

enum class ConfigRefusal : std::uint8_t {
  no_key = 0,
  bad_key = 1,
  bad_version = 2,
  no_target = 3,
  dev_needs_local_feed = 4,
  no_team = 5,
  no_ad_hoc = 6,
};

// The refusal's name as the log's code: "no_key", "bad_key", ...
std::string_view display(ConfigRefusal refusal);

// The configuration, or the first refusal in this order: no target, a development switch, no key, a key that does
// not decode, a version that does not parse, then the target's signing rules. Logs nothing.
std::expected<UpdaterConfig, ConfigRefusal> build_config(const UpdaterSettings& settings, Target target,
                                                         const std::filesystem::path& data_root);

}  // namespace desktop_core::updater
