#pragma once

// What the exit needs of the services it stops. The updater and the dashboard window logic implement these (or
// the assembly adapts them); the ports of the analytics and the bridge scope are declared with them
// (core/analytics/flush.hpp, core/bridge/scope/port.hpp). Tests use fakes.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/analytics/flush.hpp"
#include "core/bridge/scope/port.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::app::shutdown {

namespace asio = boost::asio;

enum class DrainOutcome : std::uint8_t { drained = 0, timed_out = 1 };

// The analytics port as the step "outbox-flush" holds it: its flush sub-interface, of whose answer the step reads
// only `unfinished`.
using AnalyticsPort = analytics::ExitFlush;

// The updater host port's drain (a null updater answers drained at once).
class UpdaterPort {
 public:
  virtual ~UpdaterPort() = default;
  // Stops the updater's tasks within `share`.
  virtual asio::awaitable<DrainOutcome> drain(rt::Duration share) = 0;
  // Drained at once.
  static std::shared_ptr<UpdaterPort> null_object();
};

// The dashboard window logic's intro flag write at the exit and the slot of its handle.
class IntroFlagSlot {
 public:
  virtual ~IntroFlagSlot() = default;
  // The exit's first step: starts the write when the dashboard was shown in this run, its handle kept in the slot.
  virtual void spawn_intro_write_on_exit() = 0;
  // Takes the pending write's handle out, leaving the slot empty; none when no write is pending.
  virtual std::optional<rt::JoinHandle<void>> take_pending_write() = 0;
  // No dashboard window logic: never a pending write.
  static std::shared_ptr<IntroFlagSlot> null_object();
};

}  // namespace desktop_core::app::shutdown
