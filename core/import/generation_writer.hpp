#pragma once

// The fallback seed of a generation: electron-fallback-seed.json, the older build's settings that the first install
// left in the generation directory, applied once over the generation's config.json and then removed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "core/import/seed_apply_error.hpp"
#include "core/store/config_store.hpp"

namespace desktop_core::import::generation_writer {

inline constexpr std::string_view kLogTarget = "desktop_core::import::generation_writer";
inline constexpr std::string_view kSeedFile = "electron-fallback-seed.json";
// The mark a seed file carries, and with it the config.json it was applied to: a later start that still finds
// the seed file (its removal failed) knows the seed was applied and only removes the file.
inline constexpr std::string_view kSeedMark = "electronFallback";

enum class SeedApplication : std::uint8_t { none = 0, applied = 1, applied_before = 2 };

// Applies the generation's seed file over its config.json through the config store: none without a seed file;
// applied_before when the config carries the mark already (the file is removed, unless it is a directory, which is
// left with a WARN); applied when the seed replaced the settings (INFO "fallback seed applied", the file removed).
// Never over defaults: a missing or lost generation config refuses, as does a seed file that is not a regular file,
// cannot be read, or is not a marked config holding only settings. Blocking.
std::expected<SeedApplication, SeedApplyError> apply_fallback_seed_file(const std::filesystem::path& generation_dir,
                                                                        const store::config_store::WallClock& clock);

}  // namespace desktop_core::import::generation_writer
