/*
 * Records one health event straight in the root outbox file, and turns the outcome of an update
 * attempt into such an event. record_in_root_outbox checks the event and then runs write_locked
 * under the root file lock: read the document, add the item, trim, write it back. Findings travel
 * in WriteNotes and are logged after the lock is released. report_update_attempt only builds and
 * returns its event; it writes nothing, so its caller has to pass the event on.
 */
#include "core/analytics/health/root_outbox.hpp"

#include <utility>

#include "core/analytics/fields.hpp"
#include "core/analytics/health/builders.hpp"
#include "core/analytics/health/start.hpp"
#include "core/analytics/outbox/item.hpp"
#include "core/log/log.hpp"
#include "core/store/atomic_file.hpp"
#include "core/util/ids.hpp"

namespace desktop_core::analytics::health {

namespace {

namespace af = store::atomic_file;
namespace ob = outbox;

constexpr std::string_view kRootFile = "launch-analytics.json";

// What a write found and did, for the lines logged once the lock is released.
struct WriteNotes {
  bool sweep_failed = false;
  bool corrupt = false;
  bool unreadable = false;
  bool not_durable = false;
  ob::DroppedNames dropped;
};

std::expected<void, RootWriteFailure> failure(RootWriteError error) {
  return std::unexpected(RootWriteFailure{error, std::nullopt});
}

// The caller must hold root_file_lock(): the document is read, changed and written back whole, so
// a second writer in between could lose one of the two items. notes is filled on failure too.
std::expected<void, RootWriteFailure> write_locked(const AnalyticsSettings& settings, const DesktopEvent& event,
                                                   WriteNotes& notes) {
  const std::filesystem::path path = settings.data_dir / kRootFile;
  if (!af::sweep_temp_files(settings.data_dir, kRootFile)) notes.sweep_failed = true;
  ob::ReadOutcome read = ob::read_outbox_document(path);
  ob::OutboxDocument document;
  std::uint64_t skipped = 0;
  switch (read.kind) {
    case ob::ReadOutcome::Kind::absent: break;
    case ob::ReadOutcome::Kind::document:
      document = std::move(read.document);
      skipped = read.skipped;
      break;
    // The document stays empty, so the write below replaces the corrupt file.
    case ob::ReadOutcome::Kind::corrupt: notes.corrupt = true; break;
    // Returns before anything is written, because writing a fresh document here would discard the
    // queue the file may still hold.
    case ob::ReadOutcome::Kind::unreadable: notes.unreadable = true; return failure(RootWriteError::unreadable);
  }
  // A root id read from the file is kept; a new one is made only for a document without one. If
  // this id or the item's cannot be made, nothing is written.
  if (!document.root_id) {
    auto id = util::ids::new_uuid_v4(*settings.random);
    if (!id) return failure(RootWriteError::no_id);
    document.root_id = std::move(*id);
  }
  // skipped is 0 for an absent or corrupt file; otherwise the read's count goes into
  // dropped_since_ack so that it is not lost with the rewrite.
  document.dropped_since_ack = ob::raise_dropped(document.dropped_since_ack, skipped);
  auto item_id = util::ids::new_uuid_v4(*settings.random);
  if (!item_id) return failure(RootWriteError::no_id);
  document.queue.emplace_back(ob::HealthItem{event, std::move(*item_id)});
  // Trimming follows the append, so the new item is part of what is trimmed.
  ob::trim_overflow(document, notes.dropped);
  auto written = ob::write_outbox_document(path, document);
  if (!written) return std::unexpected(RootWriteFailure{RootWriteError::write, std::move(written.error())});
  // A replace without confirmed durability still counts as success; it is only noted.
  notes.not_durable = written->kind() == af::ReplaceOutcome::Kind::NotDurable;
  return {};
}

}  // namespace

std::string RootWriteFailure::display() const {
  switch (error) {
    case RootWriteError::breaks_contract: return "the event does not follow the shared contract";
    case RootWriteError::unreadable: return "the root outbox cannot be read now";
    case RootWriteError::no_id: return "no id for the root outbox";
    // The cause is set only for a failed write; failure() leaves it empty for the other errors.
    case RootWriteError::write: return write ? write->display() : std::string("the root outbox was not written");
  }
  return {};
}

// True means that the event breaks the contract, the opposite sense of check_cross_member.
bool check_root_record(const DesktopEvent& event) { return !check_cross_member(event); }

std::expected<void, RootWriteFailure> record_in_root_outbox(const AnalyticsSettings& settings,
                                                            const DesktopEvent& event) {
  if (check_root_record(event)) return failure(RootWriteError::breaks_contract);
  WriteNotes notes;
  std::expected<void, RootWriteFailure> outcome;
  {
    std::lock_guard guard(ob::root_file_lock());
    outcome = write_locked(settings, event, notes);
  }
  if (notes.sweep_failed) VQ_WARN(kLogTarget, "analytics: the temp files of the root outbox were not swept");
  if (notes.corrupt) VQ_WARN(kLogTarget, "analytics: the root outbox is corrupt; this write replaces it");
  if (notes.unreadable) {
    VQ_WARN(kLogTarget, "analytics: the root outbox cannot be read now; the launch is not recorded");
  }
  ob::log_overflow(notes.dropped);
  if (notes.not_durable) VQ_WARN(kLogTarget, "analytics: the root outbox was replaced, durability not confirmed");
  return outcome;
}

std::optional<DesktopEvent> report_update_attempt(const AnalyticsSettings& settings, const AttemptOutcome& outcome) {
  using Kind = AttemptOutcome::Kind;
  if (outcome.kind != Kind::installed && outcome.kind != Kind::failed) return std::nullopt;
  const EventType type = outcome.kind == Kind::installed ? EventType::update_installed : EventType::update_failed;
  const EnvelopeConstants constants = settings.constants();
  // Tested here although the builders refuse it as well, so that an unnamed host is logged as INFO
  // and not as the WARN below for an event that does not fit.
  if (!constants.host) {
    VQ_INFO(kLogTarget, "analytics: this host is not one the shared contract names; the health event is skipped",
            {"event_type", wire_name(type)});
    return std::nullopt;
  }
  const std::optional<Device> device = read_cached_device(settings.data_dir);
  if (!device) {
    VQ_INFO(kLogTarget, "analytics: no device is cached; the update attempt closes without an event",
            {"event_type", wire_name(type)});
    return std::nullopt;
  }
  const std::uint64_t now = settings.clock->now_ms();
  std::optional<DesktopEvent> event =
      outcome.kind == Kind::installed
          ? build_update_installed(*device, constants, outcome.attempt_id, outcome.from_version, outcome.to_version,
                                   now)
          : build_update_failed(*device, constants, outcome.attempt_id, outcome.code, outcome.to_version, now);
  if (!event) {
    VQ_WARN(kLogTarget, "analytics: the update attempt's event does not fit the contract; it is skipped",
            {"event_type", wire_name(type)});
  }
  return event;
}

}  // namespace desktop_core::analytics::health
