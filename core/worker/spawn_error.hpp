#pragma once

// Why the worker could not be spawned, for a run or a probe.

#include <cstdint>
#include <string_view>

namespace desktop_core::worker::process {

enum class SpawnError : std::uint8_t {
  missing = 0,
  refused = 1,
  failed = 2,
  probe_dir_exists = 3,  // the probe's only
};

constexpr std::string_view display(SpawnError error) {
  switch (error) {
    case SpawnError::missing: return "worker entry is missing";
    case SpawnError::refused: return "worker command refused";
    case SpawnError::failed: return "worker could not be started";
    case SpawnError::probe_dir_exists: return "worker probe directory exists";
  }
  return "worker could not be started";
}

}  // namespace desktop_core::worker::process
