/*
 * Builds the health events from plain facts and refuses with none as soon as a fact breaks a rule.
 * Each builder checks its own facts, has the envelope built, sets the event id and then fills the
 * record. The envelope has to come before a derived id, because the id uses the device id that
 * build_event_envelope has checked. build_app_start alone also works without a device, on
 * bare_envelope; the app start and clean-up records pass check_cross_member as a last step.
 */
#include "core/analytics/health/builders.hpp"

#include <string>
#include <utility>

#include "core/analytics/event_id.hpp"
#include "core/analytics/fields.hpp"

namespace desktop_core::analytics::health {

namespace {

// 0 is refused; 1 and 9007199254740991 (2^53 - 1) pass.
bool timestamp_in_range(std::uint64_t timestamp) { return timestamp >= 1 && timestamp <= kMaxWholeNumber; }

// The envelope's rules without a device: host, timestamp, app version.
std::optional<EventEnvelope> bare_envelope(const EnvelopeConstants& constants, std::uint64_t timestamp) {
  // Without a host there is no platform or arch to write, and the dereferences below rely on this
  // test.
  if (!constants.host || !timestamp_in_range(timestamp)) return std::nullopt;
  std::optional<std::string> version = checked_version_text(constants.app_version);
  if (!version) return std::nullopt;
  // The event id, the device id and the cohort are left for the callers to fill in.
  EventEnvelope envelope;
  envelope.timestamp = timestamp;
  envelope.app_version = std::move(*version);
  envelope.shell = Shell::zelmo;
  envelope.platform = constants.host->platform;
  envelope.arch = constants.host->arch;
  return envelope;
}

// A random event id: a fresh version 4 text, which the event id rule takes too; none when the source fails.
std::optional<std::string> random_event_id(const util::ids::RandomSource& random) {
  auto id = util::ids::new_uuid_v4(random);
  if (!id) return std::nullopt;
  return check_event_id(*id);
}

// The same number is read as a different reason in each mode, so the mode picks the list. The size
// test comes before the cast, so a value equal to the list's size gives none. The normal mode has
// no list here and gives none too.
std::optional<StartReason> start_reason(StartMode mode, std::uint8_t value) {
  if (mode == StartMode::safe && value < kListSize<SafeStartReason>) return StartReason(SafeStartReason{value});
  if (mode == StartMode::failed && value < kListSize<FailedStartReason>) return StartReason(FailedStartReason{value});
  return std::nullopt;
}

}  // namespace

std::optional<EventEnvelope> build_event_envelope(const Device& device, const EnvelopeConstants& constants,
                                                  std::uint64_t timestamp) {
  std::optional<EventEnvelope> envelope = bare_envelope(constants, timestamp);
  if (!envelope || device.cohort_bucket > 9) return std::nullopt;
  envelope->device_id = check_event_id(device.device_id);
  if (!envelope->device_id) return std::nullopt;
  envelope->cohort = device.cohort_bucket;
  return envelope;
}

std::optional<DesktopEvent> build_app_start(const std::optional<Device>& device, const EnvelopeConstants& constants,
                                            const StartFacts& facts, std::uint64_t timestamp,
                                            const util::ids::RandomSource& random) {
  AppStartRaw record;
  std::optional<EventEnvelope> envelope =
      device ? build_event_envelope(*device, constants, timestamp) : bare_envelope(constants, timestamp);
  if (!envelope) return std::nullopt;
  // A launch id without a device is not enough to derive from, so the id then comes from the
  // random source. device_id can be dereferenced here because build_event_envelope has set it
  // whenever there is a device.
  if (device && facts.launch_id) {
    envelope->event_id = derive_event_id(wire_name(EventType::app_start), *envelope->device_id, {*facts.launch_id});
  } else if (std::optional<std::string> id = random_event_id(random)) {
    envelope->event_id = std::move(*id);
  } else {
    return std::nullopt;
  }
  record.envelope = std::move(*envelope);
  record.mode = facts.mode;
  // A start other than normal whose number is not in its mode's list is refused whole, not sent
  // without a reason.
  if (facts.mode != StartMode::normal) {
    record.reason = start_reason(facts.mode, facts.reason);
    if (!record.reason) return std::nullopt;
  }
  // A streak of 1000 is written; 1001 is left out, but the event is still made. The bound also
  // keeps the value within 16 bits for the cast.
  if (facts.streak_known && facts.streak <= 1000) record.streak = static_cast<std::uint16_t>(facts.streak);
  if (facts.mode == StartMode::normal) record.config = facts.config;
  // A normal start without a device, and any other breach of the kind's rules.
  if (!check_cross_member(record)) return std::nullopt;
  return DesktopEvent(AppStart{std::move(record)});
}

std::optional<DesktopEvent> build_worker_error(const Device& device, const EnvelopeConstants& constants,
                                               std::optional<std::string_view> launch_id, WorkerErrorCode code,
                                               std::uint64_t timestamp, const util::ids::RandomSource& random) {
  const std::string_view code_name = wire_name(code);
  // A code outside the list has an empty name, and the name is also part of the derived id.
  if (code_name.empty()) return std::nullopt;
  std::optional<EventEnvelope> envelope = build_event_envelope(device, constants, timestamp);
  if (!envelope) return std::nullopt;
  // With a launch id, the same code twice in one launch gives derive_event_id the same inputs,
  // while another code gives different ones.
  if (launch_id) {
    envelope->event_id =
        derive_event_id(wire_name(EventType::worker_error), *envelope->device_id, {*launch_id, code_name});
  } else if (std::optional<std::string> id = random_event_id(random)) {
    envelope->event_id = std::move(*id);
  } else {
    return std::nullopt;
  }
  return DesktopEvent(WorkerError{std::move(*envelope), code});
}

std::optional<DesktopEvent> build_update_failed(const Device& device, const EnvelopeConstants& constants,
                                                std::string_view attempt_id, UpdateFailureCode code,
                                                std::string_view to_version, std::uint64_t timestamp) {
  std::optional<std::string> to = checked_version_text(to_version);
  if (!to || wire_name(code).empty()) return std::nullopt;
  std::optional<EventEnvelope> envelope = build_event_envelope(device, constants, timestamp);
  if (!envelope) return std::nullopt;
  // The code, the version and the time stay out of the id, so building the event again for the
  // same attempt passes the same inputs.
  envelope->event_id = derive_event_id(wire_name(EventType::update_failed), *envelope->device_id, {attempt_id});
  return DesktopEvent(UpdateFailed{std::move(*envelope), code, std::move(*to)});
}

std::optional<DesktopEvent> build_update_installed(const Device& device, const EnvelopeConstants& constants,
                                                   std::string_view attempt_id, std::string_view from_version,
                                                   std::string_view to_version, std::uint64_t timestamp) {
  std::optional<std::string> from = checked_version_text(from_version);
  std::optional<std::string> to = checked_version_text(to_version);
  if (!from || !to) return std::nullopt;
  std::optional<EventEnvelope> envelope = build_event_envelope(device, constants, timestamp);
  if (!envelope) return std::nullopt;
  // The event type's name sets these inputs apart from those of update_failed for the same
  // attempt.
  envelope->event_id = derive_event_id(wire_name(EventType::update_installed), *envelope->device_id, {attempt_id});
  return DesktopEvent(UpdateInstalled{std::move(*envelope), std::move(*from), std::move(*to)});
}

std::optional<DesktopEvent> build_migration_activated(const Device& device, const EnvelopeConstants& constants,
                                                      const MigrationActivation& activation, std::uint64_t timestamp) {
  std::optional<std::string> from = checked_version_text(activation.from_version);
  // The migration id is only checked, not changed, and goes as it is into both the id's inputs and
  // the event.
  if (!from || !util::ids::is_lower_uuid_form(activation.migration_id)) return std::nullopt;
  std::optional<EventEnvelope> envelope = build_event_envelope(device, constants, timestamp);
  if (!envelope) return std::nullopt;
  envelope->event_id =
      derive_event_id(wire_name(EventType::migration_activated), *envelope->device_id, {activation.migration_id});
  return DesktopEvent(MigrationActivated{std::move(*envelope), activation.migration_id, std::move(*from)});
}

std::optional<DesktopEvent> build_electron_cleanup(const Device& device, const EnvelopeConstants& constants,
                                                   const CleanupReport& report, std::uint64_t timestamp) {
  if (report.failures > 3) return std::nullopt;
  std::optional<EventEnvelope> envelope = build_event_envelope(device, constants, timestamp);
  if (!envelope) return std::nullopt;
  const std::string_view outcome = wire_name(report.outcome);
  // An absent code and a code without a name both give an empty text here; the refusal below tells
  // them apart by looking at report.code.
  const std::string_view code = report.code ? wire_name(*report.code) : std::string_view();
  // The route needs a name; the scope may be absent, but when present it needs one too.
  const bool named = !wire_name(report.route).empty() && !(report.scope && wire_name(*report.scope).empty());
  if (!named || outcome.empty() || (report.code && code.empty())) return std::nullopt;
  const std::string_view kind = wire_name(EventType::electron_cleanup);
  // Without a code the list has two parts, not an empty third one.
  envelope->event_id = report.code ? derive_event_id(kind, *envelope->device_id, {report.source_id, outcome, code})
                                   : derive_event_id(kind, *envelope->device_id, {report.source_id, outcome});
  ElectronCleanupRaw record;
  record.envelope = std::move(*envelope);
  record.phase = report.route;
  record.mode = report.scope;
  record.code = report.outcome;
  record.reason = report.code;
  record.attempt = report.failures;
  // The platform (win32 only) and the pairs of an outcome with its code.
  if (!check_cross_member(record)) return std::nullopt;
  return DesktopEvent(ElectronCleanup{std::move(record)});
}

}  // namespace desktop_core::analytics::health
