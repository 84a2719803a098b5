/*
 * Checks the compiled-in settings one after the other and yields either the updater's
 * configuration or the first reason against it. The order of the checks decides which reason is
 * reported when several apply.
 */
#include "core/updater/config.hpp"

#include <algorithm>

namespace desktop_core::updater {

namespace {

// Exactly ten characters, capitals or digits: "AB12CD34EF" passes, "ab12cd34ef" does not.
bool team_id_form(std::string_view id) {
  return id.size() == 10 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

std::string_view display(ConfigRefusal refusal) {
  switch (refusal) {
    case ConfigRefusal::no_key:
      return "no_key";
    case ConfigRefusal::bad_key:
      return "bad_key";
    case ConfigRefusal::bad_version:
      return "bad_version";
    case ConfigRefusal::no_target:
      return "no_target";
    case ConfigRefusal::dev_needs_local_feed:
      return "dev_needs_local_feed";
    case ConfigRefusal::no_team:
      return "no_team";
    case ConfigRefusal::no_ad_hoc:
      return "no_ad_hoc";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a new refusal
  // needs its own case.
  return "no_key";
}

std::expected<UpdaterConfig, ConfigRefusal> build_config(const UpdaterSettings& settings, Target target,
                                                         const std::filesystem::path& data_root) {
  if (target != Target::macos && target != Target::windows) return std::unexpected(ConfigRefusal::no_target);
  if (settings.dev_switches[0] || settings.dev_switches[1]) {
    return std::unexpected(ConfigRefusal::dev_needs_local_feed);
  }
  // An empty key counts as absent, not as malformed.
  if (!settings.public_key || settings.public_key->empty()) return std::unexpected(ConfigRefusal::no_key);
  auto key = decode_public_key(*settings.public_key);
  if (!key) return std::unexpected(ConfigRefusal::bad_key);
  const auto version = util::version::Version::parse(settings.current_version);
  if (!version) return std::unexpected(ConfigRefusal::bad_version);

  // Stays empty on Windows, even when the settings name a team.
  std::optional<std::string> team_id;
  if (target == Target::windows) {
    if (settings.ad_hoc) return std::unexpected(ConfigRefusal::no_ad_hoc);
  } else {
    // On macOS an ad hoc signature, a missing team and a malformed one all give the same refusal.
    if (settings.ad_hoc || !settings.team_id || !team_id_form(*settings.team_id)) {
      return std::unexpected(ConfigRefusal::no_team);
    }
    team_id = settings.team_id;
  }
  return UpdaterConfig{data_root / "updates", std::move(*key), std::move(team_id), *version, target};
}

}  // namespace desktop_core::updater
