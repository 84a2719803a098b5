#pragma once

// The start report source: what a normal start after a migration hands its outbox's owner for the start intake,
// the migration's id, its migration_activated event and the bridge reports the import left behind. Built at the
// begin; used once, by the owner's take-over step.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/analytics/health/bridge_reports.hpp"
#include "core/analytics/outbox/file_reader.hpp"

namespace desktop_core::analytics::outbox {

// Thread-safe for reading: the intake calls `reports` on the blocking pool.
class StartSource {
 public:
  virtual ~StartSource() = default;
  // The migration the current profile came from; may be empty.
  virtual std::string_view migration_id() const = 0;
  // A copy of the migration_activated event; none when it failed.
  virtual std::optional<DesktopEvent> activation() const = 0;
  // The bridge state reports (health::take_bridge_reports). Blocking.
  virtual health::BridgeReports reports() const = 0;
};

// The source of a normal begin with an activation: none when the host is not one the contract names or the
// activation's migration_activated event cannot be built at `now_ms`. Reads the bridge state through `reader`.
std::shared_ptr<const StartSource> build_start_source(const MigrationActivation& activation, const Device& device,
                                                      const EnvelopeConstants& constants,
                                                      std::optional<std::filesystem::path> bridge_state,
                                                      std::uint64_t now_ms,
                                                      std::shared_ptr<const FileReader> reader = capped_file_reader());

}  // namespace desktop_core::analytics::outbox
