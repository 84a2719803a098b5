#pragma once

// The older build's bridge state reports: its bridge leaves reports of failed migrations in its own state file
// (zelmo-migration.json under "Velquarin" in the application-data root). The start intake of a normal start after
// a migration takes them over as migration_failed events with the shell "electron". The file is only read, never
// changed.
//
//   {"reports":[{"eventId":"...","migrationId":null,"code":"...","phase":"...","at":1700000000000,
//                "appVersion":"2.9.0"}],"other":...}

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/analytics/outbox/file_reader.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace desktop_core::analytics::health {

// At most this many reports are taken: the last ones of the array.
inline constexpr std::size_t kKeptReports = 8;

// One element of "reports" that read cleanly.
struct BridgeReport {
  std::string event_id;                     // lower-case UUID shape
  std::optional<std::string> migration_id;  // lower-case UUID shape, or null
  MigrationFailureCode code = MigrationFailureCode::flag_invalid;
  MigrationFailurePhase phase = MigrationFailurePhase::idle;
  std::uint64_t at = 0;  // 1 to 2^53 - 1 ms
  std::string app_version;

  friend bool operator==(const BridgeReport&, const BridgeReport&) = default;
};

// Why the bridge state is not read at all.
enum class BridgeStateError : std::uint8_t {
  not_one_object,  // "the bridge state is not one JSON object"
};
std::string_view display(BridgeStateError error);

// The value of the top-level "reports" member (its last one when given twice; none without it), or the error when
// the bytes are not one JSON object with nothing but white space after it, nested below 128 levels.
std::expected<std::optional<json::Value>, BridgeStateError> read_reports_object(std::string_view bytes);

// One element: an object with exactly the six members, each by its rule; none otherwise.
std::optional<BridgeReport> read_bridge_report(const json::Value& element);

// What the start intake is answered.
struct BridgeReports {
  enum class Kind : std::uint8_t {
    wait,    // nothing can be taken now; the next start tries again
    none,    // there is nothing to take
    events,  // `events`, in array order
  };
  Kind kind = Kind::none;
  std::vector<DesktopEvent> events;
};

// What the reports are read with: the start source's device, host codes, path and reader.
struct BridgeSourceParts {
  Device device;
  EnvelopeConstants constants;
  std::optional<std::filesystem::path> bridge_state;
  std::shared_ptr<const outbox::FileReader> reader = outbox::capped_file_reader();
};

// Reads the bridge state whole under the 1 MiB cap and answers its last eight reports as migration_failed events.
// Wait after INFO "analytics: the bridge state has no known location; its reports wait for the next start" without
// a path, or INFO "analytics: the bridge state cannot be read now; its reports wait for the next start" for a file
// that cannot be read now; none silently for no file, no "reports" array or no element that reads; none after WARN
// "analytics: the bridge state is not a JSON object within the size cap; its reports are not taken" for a file over
// the cap or not one object. Reports whose event id fails the event id rule, or all of them when the device id or
// cohort does, are dropped after WARN "analytics: a bridge report whose event id the contract refuses is not taken"
// (field dropped). Blocking: run it on the blocking pool.
BridgeReports take_bridge_reports(const BridgeSourceParts& source);

}  // namespace desktop_core::analytics::health
