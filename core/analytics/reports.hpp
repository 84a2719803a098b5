#pragma once

// The report operations of the analytics client, which its port slots call: the worker supervisor's errors (through
// the app's worker_error effect), the updater's refused install attempts and the Electron clean-up's outcomes. A
// report never fails its caller: what is not queued is logged and forgotten. Until a begin has bound the device,
// nothing is reported. Any thread; each runs under a panic guard.

#include <cstdint>
#include <string_view>

#include "core/analytics/cleanup_report.hpp"
#include "core/analytics/lists.hpp"

namespace desktop_core::analytics {

class AnalyticsClient;

// Each code at most once per process: its bit stays set once an event of it was queued, and is given back when
// the event was not queued or the report panicked (WARN "analytics: a worker error report panicked; it is
// skipped"). Before the device is bound: INFO "analytics: a worker error before the analytics began is not
// reported" with the code, and nothing is kept for later.
void report_worker_error(AnalyticsClient& client, WorkerErrorCode code);

// update_failed for a refused install attempt. Before the device is bound: INFO "analytics: an update refusal
// without a known device is not reported". A panic: WARN "analytics: an update refusal report panicked; it is
// skipped".
void report_update_refusal(AnalyticsClient& client, std::string_view attempt_id, std::string_view to_version,
                           UpdateFailureCode code);

// 2 without a log when the host is not one the contract names; 0 before the device is bound (INFO "analytics: a
// cleanup report without a known device is not queued"), when the event is not built (WARN "analytics: the health
// event could not be built; it is skipped", event_type electron_cleanup) or refused, and after a panic (WARN
// "analytics: a cleanup report panicked; it is skipped"); 1 queued.
std::uint8_t report_electron_cleanup(AnalyticsClient& client, const CleanupReport& report);

}  // namespace desktop_core::analytics
