#pragma once

// The root outbox: launch-analytics.json in the data directory, where the health events made before any outbox
// runs (a failed or a safe start's app_start, the updater's settlement of an install attempt at start) are written
// straight, by a synchronous writer that needs no owner. A later normal start's owner takes them over.
//
// Every write of the root file holds the process's root file lock (outbox::root_file_lock), as the take-over's
// rewrite and deletion do, so that no write of this process lands between another's read and its replace.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/analytics/event.hpp"
#include "core/analytics/facts.hpp"
#include "core/analytics/outbox/document.hpp"

namespace desktop_core::analytics::health {

enum class RootWriteError : std::uint8_t {
  breaks_contract,  // "the event does not follow the shared contract"
  unreadable,       // "the root outbox cannot be read now"
  no_id,            // "no id for the root outbox"
  write,            // the write's own error
};

struct RootWriteFailure {
  RootWriteError error = RootWriteError::write;
  std::optional<outbox::WriteFailure> write;  // for write

  std::string display() const;
};

// True when the event breaks its kind's cross-member rules (app_start and electron_cleanup have such rules; the
// other six kinds always pass): its callers refuse it.
bool check_root_record(const DesktopEvent& event);

// Appends the event to settings.data_dir/launch-analytics.json: the file's leftover temp files swept (WARN
// "analytics: the temp files of the root outbox were not swept" when that fails), the file read (a corrupt one
// replaced after WARN "analytics: the root outbox is corrupt; this write replaces it"; an unreadable one left
// after WARN "analytics: the root outbox cannot be read now; the launch is not recorded"), a rootId given when it
// has none, the reader's skipped entries counted as dropped, the event appended under a new item id, the newest
// 200 kept (with the overflow warnings), then the file replaced (WARN "analytics: the root outbox was replaced,
// durability not confirmed" when the directory sync failed). Ids come from the settings' random source.
// Blocking: call it off the runtime's threads.
std::expected<void, RootWriteFailure> record_in_root_outbox(const AnalyticsSettings& settings,
                                                            const DesktopEvent& event);

// How the start settled an install attempt an earlier process recorded.
struct AttemptOutcome {
  enum class Kind : std::uint8_t {
    installed,   // the target version runs: update_installed
    failed,      // it does not: update_failed with `code`
    still_open,  // no event
    unknown,     // no event
  };
  Kind kind = Kind::unknown;
  std::string attempt_id;
  std::string from_version;  // installed
  std::string to_version;
  UpdateFailureCode code = UpdateFailureCode::not_applied;  // failed
};

// The event that closes the attempt, or none: silently for the outcomes without one; after INFO "analytics: this
// host is not one the shared contract names; the health event is skipped" for a host the contract does not name;
// after INFO "analytics: no device is cached; the update attempt closes without an event" without a device cached
// in the launch state; after WARN "analytics: the update attempt's event does not fit the contract; it is
// skipped" when the builder refuses. Each line has the field event_type. Reads the launch state: blocking.
std::optional<DesktopEvent> report_update_attempt(const AnalyticsSettings& settings, const AttemptOutcome& outcome);

}  // namespace desktop_core::analytics::health
