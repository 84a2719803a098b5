#pragma once

// The analytics port: the one object through which the rest of the program talks to the analytics. The start
// begins it once with the facts of the launch; the worker errors, the updater's refused attempts and the Electron
// clean-up report through it; funnel events are recorded through it; the exit flushes the outbox through its
// flush sub-interface (ExitFlush). Behind it stands the real client (client.hpp) or one of two null clients that
// accept every call and deliver nothing: the inert one of a process without analytics, and the unavailable one
// of a process whose analytics could not be built. No operation fails its caller or throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/cleanup_report.hpp"
#include "core/analytics/facts.hpp"
#include "core/analytics/flush.hpp"
#include "core/analytics/funnel.hpp"
#include "core/analytics/lists.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::analytics {

namespace asio = boost::asio;

// A teardown that drains within the share it is given, answering true when it was cut by then.
using DrainTeardown = std::move_only_function<asio::awaitable<bool>(rt::Duration share)>;

// Where a begin registers its teardown: the start's lifecycle, which runs the teardown only when the start is
// unwound before its hand-over (the app implements it).
class TeardownRegistry {
 public:
  virtual ~TeardownRegistry() = default;
  // `name` is a static text.
  virtual void register_drain(std::string_view name, DrainTeardown teardown) = 0;
};

// Shared by every holder; any thread may call it.
class AnalyticsPort : public ExitFlush {
 public:
  // Slots in order: record_funnel, flush_at_exit (the flush sub-interface's), begin, report_worker_error,
  // report_update_refusal, has_begun, is_null, is_unavailable, report_electron_cleanup.

  virtual void record_funnel(funnel::FunnelEvent event) = 0;
  // The normal start's begin: once per process, with this installation's device, the start facts and the
  // migration's activation when the profile names one. A second begin does nothing.
  virtual void begin(TeardownRegistry& lifecycle, Device device, StartFacts facts,
                     std::optional<MigrationActivation> activation) = 0;
  virtual void report_worker_error(WorkerErrorCode code) = 0;
  // A refused install attempt: its id, its target version and the contract's code for it.
  virtual void report_update_refusal(std::string_view attempt_id, std::string_view to_version,
                                     UpdateFailureCode code) = 0;
  virtual bool has_begun() const = 0;
  virtual bool is_null() const = 0;
  virtual bool is_unavailable() const = 0;
  // 1 queued; 2 this process makes no such event (inert analytics, or a host the contract does not name, so a
  // later pass reports again); 0 not queued (no known device, not built, refused, or unavailable analytics).
  virtual std::uint8_t report_electron_cleanup(const CleanupReport& report) = 0;

  // The inert null client: no analytics in this process.
  static std::shared_ptr<AnalyticsPort> null_object();
  // The unavailable null client: the analytics could not be built.
  static std::shared_ptr<AnalyticsPort> unavailable();
};

}  // namespace desktop_core::analytics
