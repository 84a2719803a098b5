#pragma once

// What the Electron clean-up hands the analytics for one decision it reports: the import it was about, the route
// and scope it looked at, the outcome and code, and its count of failed silent removals. Declared here, over the
// clean-up's own lists (which are the health event's), so that the clean-up above and the analytics both name it;
// the clean-up's header calls it desktop_core::app::electron_cleanup::run::CleanupReport.

#include <cstdint>
#include <optional>
#include <string>

#include "core/analytics/lists.hpp"

namespace desktop_core::analytics {

struct CleanupReport {
  std::string source_id;  // the committed import's id
  CleanupEventRoute route = CleanupEventRoute::bridge;
  std::optional<CleanupEventScope> scope;  // none: no install was examined
  CleanupEventOutcome outcome = CleanupEventOutcome::removed;
  std::optional<CleanupEventCode> code;
  std::uint8_t failures = 0;  // 0 to 3

  friend bool operator==(const CleanupReport&, const CleanupReport&) = default;
};

}  // namespace desktop_core::analytics
