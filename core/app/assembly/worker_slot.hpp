#pragma once

// The worker slot through which the core reaches the worker supervisor, in the form the stop and start helpers
// need. The supervisor implements SupervisorPort.

#include <cstdint>
#include <memory>

#include "core/rt/watch.hpp"

namespace desktop_core::app::assembly {

class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;
  // Requests a stop, or joins the one that runs, and answers a receiver of its stop handle (0 while the stop
  // runs, 1 when it has finished; the senders go when it has finished). Never waits.
  virtual rt::WatchReceiver<std::uint8_t> queue_shutdown() = 0;
  // Starts the worker as asked by the application, without a restart token; answers the supervisor's boolean.
  virtual bool start_from_app() = 0;
};

enum class WorkerSlotForm : std::uint8_t {
  Supervisor,     // the supervisor of this process
  NoWorkerBuilt,  // no launch description was handed in
  TokenRefused,   // the worker's auth token was not available
};

// Shared through std::shared_ptr; its form never changes.
struct WorkerSlot {
  WorkerSlotForm form = WorkerSlotForm::NoWorkerBuilt;
  std::shared_ptr<SupervisorPort> supervisor;  // set for Supervisor only
};

}  // namespace desktop_core::app::assembly
