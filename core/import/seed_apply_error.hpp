/*
 * Lists the reasons for which a seed was not applied and gives each a fixed English text.
 */
#pragma once

// Why the fallback seed file was not applied over a generation's config.json.

#include <cstdint>
#include <string_view>

namespace desktop_core::import::generation_writer {

// The codes are implicit and follow the order, so a reason inserted in the middle renumbers those
// after it.
enum class SeedApplyError : std::uint8_t {
  seed_not_regular_file,
  seed_unreadable,
  seed_not_marked,
  config_unreadable,
  config_lost,
  config_in_use,
  seed_write_failed,
};

// Returns views of string literals, which stay valid for the whole run, and the text holds no path
// or file content.
constexpr std::string_view display(SeedApplyError error) {
  switch (error) {
    case SeedApplyError::seed_not_regular_file: return "the fallback seed file is not a regular file";
    case SeedApplyError::seed_unreadable: return "the fallback seed file could not be read";
    case SeedApplyError::seed_not_marked: return "the fallback seed file is not a marked config";
    case SeedApplyError::config_unreadable: return "the generation config could not be read";
    case SeedApplyError::config_lost: return "the generation config was lost; the seed is not applied over defaults";
    case SeedApplyError::config_in_use: return "the generation config already shows use";
    case SeedApplyError::seed_write_failed: return "the fallback seed could not be written";
  }
  // Only a value outside the enum gets here; it reads like seed_write_failed.
  return "the fallback seed could not be written";
}

}  // namespace desktop_core::import::generation_writer
