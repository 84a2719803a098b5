/*
 * Reads the older build's reports of failed migrations and turns them into migration_failed
 * events. take_bridge_reports drives the rest: it reads the file, has read_reports_object pick out
 * the array, passes its elements to read_bridge_report and builds the events with to_event on one
 * shared envelope. The answer separates a state worth trying again at the next start (wait) from
 * one with nothing to take (none).
 */
#include "core/analytics/health/bridge_reports.hpp"

#include <array>
#include <utility>

#include "core/analytics/event_id.hpp"
#include "core/analytics/fields.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/analytics/lists.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"

namespace desktop_core::analytics::health {

namespace {

namespace af = store::atomic_file;

constexpr std::array<std::string_view, 6> kReportMembers = {"eventId", "migrationId", "code",
                                                            "phase",   "at",          "appVersion"};

void warn_not_taken() {
  VQ_WARN(kLogTarget, "analytics: the bridge state is not a JSON object within the size cap; its reports are not taken");
}

// The event of one report, or none when its event id fails the event id rule.
std::optional<DesktopEvent> to_event(BridgeReport report, const EventEnvelope& base) {
  // The UUID shape alone is not enough, since the event id rule is a separate check; the caller
  // counts a refusal as dropped.
  std::optional<std::string> event_id = check_event_id(report.event_id);
  if (!event_id) return std::nullopt;
  MigrationFailed record;
  record.envelope = base;
  record.envelope.event_id = std::move(*event_id);
  // Time and app version come from the report, not from the running program.
  record.envelope.timestamp = report.at;
  record.envelope.app_version = std::move(report.app_version);
  record.migration_id = std::move(report.migration_id);
  record.code = report.code;
  record.phase = report.phase;
  return DesktopEvent(std::move(record));
}

}  // namespace

std::string_view display(BridgeStateError error) {
  switch (error) {
    case BridgeStateError::not_one_object: return "the bridge state is not one JSON object";
  }
  return {};
}

std::expected<std::optional<json::Value>, BridgeStateError> read_reports_object(std::string_view bytes) {
  // The reader's defaults are the file's rules: 127 levels at most, the last of equal members, white space alone
  // after the value.
  auto parsed = json::parse(bytes);
  json::Object* top = parsed ? parsed->if_object() : nullptr;
  if (top == nullptr) return std::unexpected(BridgeStateError::not_one_object);
  json::Value* reports = top->find("reports");
  if (reports == nullptr) return std::optional<json::Value>();
  return std::optional<json::Value>(std::move(*reports));
}

std::optional<BridgeReport> read_bridge_report(const json::Value& element) {
  const json::Object* object = element.if_object();
  // Six members in all, with each of the six names present, leaves no room for an extra one. It
  // also means that the find calls below cannot give null.
  if (object == nullptr || object->size() != kReportMembers.size()) return std::nullopt;
  for (std::string_view name : kReportMembers) {
    if (!object->contains(name)) return std::nullopt;
  }
  BridgeReport report;
  auto event_id = read_uuid_shape(*object->find("eventId"));
  if (!event_id) return std::nullopt;
  report.event_id = std::move(*event_id);
  // A null migration id is accepted and leaves the field unset; any other value must have the UUID
  // shape or the whole element is refused.
  if (const json::Value& migration = *object->find("migrationId"); !migration.is_null()) {
    auto id = read_uuid_shape(migration);
    if (!id) return std::nullopt;
    report.migration_id = std::move(*id);
  }
  auto code = read_list<MigrationFailureCode>(*object->find("code"));
  auto phase = read_list<MigrationFailurePhase>(*object->find("phase"));
  auto at = read_whole_number(*object->find("at"), 1, kMaxWholeNumber);
  auto version = read_version_text(*object->find("appVersion"));
  if (!code || !phase || !at || !version) return std::nullopt;
  report.code = *code;
  report.phase = *phase;
  report.at = *at;
  report.app_version = std::move(*version);
  return report;
}

BridgeReports take_bridge_reports(const BridgeSourceParts& source) {
  if (!source.bridge_state) {
    VQ_INFO(kLogTarget, "analytics: the bridge state has no known location; its reports wait for the next start");
    return BridgeReports{BridgeReports::Kind::wait, {}};
  }
  auto bytes = source.reader->read(*source.bridge_state, af::STATE_FILE_CAP);
  if (!bytes) {
    // A file over the cap answers none; each other read error answers wait, so the reports are
    // tried again.
    const af::StateFileError* refused = af::state_file_error_of(bytes.error());
    if (refused != nullptr && *refused == af::StateFileError::TooLarge) {
      warn_not_taken();
      return BridgeReports{};
    }
    VQ_INFO(kLogTarget, "analytics: the bridge state cannot be read now; its reports wait for the next start");
    return BridgeReports{BridgeReports::Kind::wait, {}};
  }
  if (!*bytes) return BridgeReports{};
  // The read bytes are wiped when `bytes` goes, whatever the parse answered.
  auto reports = read_reports_object((*bytes)->view());
  bytes = std::optional<util::secret::SecretBytes>();
  if (!reports) {
    warn_not_taken();
    return BridgeReports{};
  }
  const json::Array* elements = *reports ? (*reports)->if_array() : nullptr;
  if (elements == nullptr) return BridgeReports{};

  std::vector<BridgeReport> read;
  for (const json::Value& element : *elements) {
    // An element that does not read is skipped without being counted in dropped and without using
    // up one of the eight places.
    if (auto report = read_bridge_report(element)) read.push_back(std::move(*report));
  }
  // Keeps the end of the array: with 11 reports read, the first 3 are erased and 8 stay. The size
  // test is needed because end() - 8 would lie before begin() in a shorter vector.
  if (read.size() > kKeptReports) read.erase(read.begin(), read.end() - kKeptReports);

  BridgeReports answer{BridgeReports::Kind::none, {}};
  std::uint64_t dropped = 0;
  const std::optional<std::string> device_id = check_event_id(source.device.device_id);
  // Host, device id and cohort go into the shared envelope, so one bad value drops all the kept
  // reports: with 8 kept, dropped is 8. With none read it is 0 and no warning follows.
  if (!source.constants.host || !device_id || source.device.cohort_bucket > 9) {
    dropped = read.size();
  } else {
    EventEnvelope base;
    base.device_id = *device_id;
    base.shell = Shell::electron;
    base.platform = source.constants.host->platform;
    base.arch = source.constants.host->arch;
    base.cohort = source.device.cohort_bucket;
    for (BridgeReport& report : read) {
      if (auto event = to_event(std::move(report), base)) {
        answer.events.push_back(std::move(*event));
      } else {
        ++dropped;
      }
    }
  }
  if (dropped > 0) {
    VQ_WARN(kLogTarget, "analytics: a bridge report whose event id the contract refuses is not taken",
            {"dropped", dropped});
  }
  // Kind::events is set only with at least one event; when every report was dropped the answer
  // stays none, not wait.
  if (!answer.events.empty()) answer.kind = BridgeReports::Kind::events;
  return answer;
}

}  // namespace desktop_core::analytics::health
