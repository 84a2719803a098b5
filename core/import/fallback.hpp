#pragma once

// The older build's settings read from its own profile directory, for the first generation that this build makes
// beside it when no import package exists: the seed of the generation's fallback seed file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/import/dir_port.hpp"
#include "core/json/value.hpp"
#include "core/store/config.hpp"

namespace desktop_core::import::fallback {

// The target of every import event.
inline constexpr std::string_view kLogTarget = "import";
inline constexpr std::string_view kProfileConfig = "config.json";

// The settings a seed carries, by their config.json names; each one optional. The cautious seed has none.
struct ProfileSeed {
  std::optional<std::string> device_id;  // "deviceId", only a non-empty text
  std::optional<std::string> ui_lang;    // "uiLang" as stored
  std::optional<std::string> theme;      // "theme" as stored
  std::optional<bool> auto_start;
  std::optional<bool> start_server_on_launch;
  std::optional<bool> settings_migrated_v1;
  std::optional<bool> dashboard_intro_shown_v1;
  std::optional<bool> setup_progress_stt_readiness_v2;
  std::optional<json::Object> setup_progress;  // as stored

  // The seed's settings of a configuration document.
  static ProfileSeed of(const store::config::ConfigDocument& document);

  friend bool operator==(const ProfileSeed&, const ProfileSeed&) = default;
};

// What reading the profile gives: a seed of its settings; the cautious seed (the profile is there but cannot be
// used); no config (a profile without config.json); or none (no profile, or it could not be read safely now).
struct ProfileRead {
  enum class Kind : std::uint8_t { seed, cautious, no_config, none };
  Kind kind = Kind::none;
  ProfileSeed seed;  // kind seed; empty otherwise

  friend bool operator==(const ProfileRead&, const ProfileRead&) = default;
};

// Reads profile_dir/config.json through the directory port, never through a link: the directory is looked up
// without following links, identified, config.json found in its listing (ASCII case folded) and opened by
// name with its identity compared to the listed one, read whole within 1 MiB, and the directory identified
// again before anything is answered. Never fails the caller: every problem is none, no config or the cautious
// seed; each cautious answer logs WARN "electron profile gives a cautious fallback seed" with its `cause`. No
// setting value is logged and the file's bytes are wiped. Blocking.
ProfileRead read_profile_seed(const std::filesystem::path& profile_dir, const dir_port::DirPort& port);

}  // namespace desktop_core::import::fallback
