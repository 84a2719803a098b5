#pragma once

// The health event builders: each turns plain inputs (the device, the envelope's constants, a clock value and the
// facts of its kind) into an event that passes the shared contract, or refuses with none. They are pure but for
// the random source, drawn from only where an event id cannot be derived from the event's facts. Every event made
// here carries the shell "zelmo".
//
//   const auto event = build_worker_error(device, constants, launch_id, WorkerErrorCode::crash_loop, now_ms, random);
//   if (event) outbox.enqueue(*event);

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/analytics/cleanup_report.hpp"
#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::health {

inline constexpr std::string_view kLogTarget = "desktop_core::analytics::health";

// The envelope of every event but app_start, its event id left empty for the builder: none when the host is not
// named, the device id fails the event id rule (its letter case is kept), the cohort is above 9, the timestamp is
// outside 1 to 2^53 - 1 or the app version fails the version rule.
std::optional<EventEnvelope> build_event_envelope(const Device& device, const EnvelopeConstants& constants,
                                                  std::uint64_t timestamp);

// app_start. With a device its id is derived from the device id and the launch id when the facts carry one;
// without a device (device_id null, no cohort; never a normal start) and without a launch id it is random. The
// reason is read in the list of the mode (none for normal); the streak is written when known and at most 1000;
// the configuration outcome only for normal.
std::optional<DesktopEvent> build_app_start(const std::optional<Device>& device, const EnvelopeConstants& constants,
                                            const StartFacts& facts, std::uint64_t timestamp,
                                            const util::ids::RandomSource& random);

// worker_error, its id derived from the device id, the launch id and the code's name when the launch id is known,
// else random. A code outside the list is refused.
std::optional<DesktopEvent> build_worker_error(const Device& device, const EnvelopeConstants& constants,
                                               std::optional<std::string_view> launch_id, WorkerErrorCode code,
                                               std::uint64_t timestamp, const util::ids::RandomSource& random);

// update_failed, its id derived from the device id and the attempt id; refused when the to-version fails the
// version rule.
std::optional<DesktopEvent> build_update_failed(const Device& device, const EnvelopeConstants& constants,
                                                std::string_view attempt_id, UpdateFailureCode code,
                                                std::string_view to_version, std::uint64_t timestamp);

// update_installed, its id derived from the device id and the attempt id; refused when either version fails.
std::optional<DesktopEvent> build_update_installed(const Device& device, const EnvelopeConstants& constants,
                                                   std::string_view attempt_id, std::string_view from_version,
                                                   std::string_view to_version, std::uint64_t timestamp);

// migration_activated, its id derived from the device id and the migration id; refused when the migration id is
// not the lower-case UUID shape or the from-version fails.
std::optional<DesktopEvent> build_migration_activated(const Device& device, const EnvelopeConstants& constants,
                                                      const MigrationActivation& activation, std::uint64_t timestamp);

// electron_cleanup: the route as phase, the scope as mode, the outcome as code, the clean-up code as reason, the
// failures as attempt; its id derived from the device id, the source id, the outcome's name and the code's name
// when there is one. Refused on a platform other than win32, with more than 3 failures, and for an outcome and
// code that do not go together.
std::optional<DesktopEvent> build_electron_cleanup(const Device& device, const EnvelopeConstants& constants,
                                                   const CleanupReport& report, std::uint64_t timestamp);

}  // namespace desktop_core::analytics::health
