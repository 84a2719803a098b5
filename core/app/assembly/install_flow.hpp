#pragma once

// The install flow as the assembly builds it, once, from the app's own services: the updater's port, the launch
// tracker as the attempt store, the analytics client as the attempt sink, the worker as the session that an
// install pauses, and the lifecycle's closing flags.

#include <memory>

#include "core/app/app.hpp"
#include "core/app/assembly/worker_slot.hpp"
#include "core/app/tracker.hpp"
#include "core/app/update_install/flow.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::app::assembly {

// The tracker's update attempt: busy while a launch-state write is in progress. Null tracker: nothing stored,
// every write refused.
std::shared_ptr<update_install::AttemptStore> tracker_attempts(std::shared_ptr<tracker::LaunchTracker> tracker);

// The analytics client as the settlement's sink: off for the inert client, no delivery at all for the unavailable
// one, an outbox owner once the client has begun (its report is the refused attempt's report). The settlement
// writes through `tracker`.
std::shared_ptr<update_install::AttemptSink> analytics_attempt_sink(
    util::service::Service<analytics::AnalyticsPort> analytics, std::shared_ptr<tracker::LaunchTracker> tracker);

// Translation is on while the worker holds a session; the pause before an install stops the worker (which ends the
// session), the hand-back starts it again.
std::shared_ptr<update_install::SessionPort> worker_session(std::shared_ptr<const WorkerSlot> slot);

// The flow over `services` (the app's service set; the waiting attempt is its open attempt) and the worker slot;
// installs are allowed while the updater updates this installation.
std::shared_ptr<update_install::InstallFlow> build_install_flow(const ServiceSet& services,
                                                                std::shared_ptr<const WorkerSlot> slot,
                                                                std::shared_ptr<rt::Clock> clock);

}  // namespace desktop_core::app::assembly
