#pragma once

// The worker's status as the supervisor publishes it, and the hooks through which it reports what happens to the
// worker. The supervisor calls every hook but transport one at a time from its hook queue, outside its locks;
// transport is called directly by the generation task. An empty hook drops its event.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace desktop_core::ipc::transport {
class Transport;
}

namespace desktop_core::worker::supervisor {

enum class WorkerStatus : std::uint8_t { running = 0, stopped = 1, error = 2 };

enum class WorkerErrorCode : std::uint8_t {
  port_in_use = 0,
  entry_missing = 1,
  start_failed = 2,
  crash_loop = 3,
  none = 255,
};

// "port_in_use", "entry_missing", "start_failed", "crash_loop"; "none" for 255 and any other byte.
constexpr std::string_view error_code_name(WorkerErrorCode code) {
  switch (code) {
    case WorkerErrorCode::port_in_use: return "port_in_use";
    case WorkerErrorCode::entry_missing: return "entry_missing";
    case WorkerErrorCode::start_failed: return "start_failed";
    case WorkerErrorCode::crash_loop: return "crash_loop";
    default: return "none";
  }
}

// The pair the status watch carries: the status and, for error, its code (none otherwise).
struct StatusPair {
  WorkerStatus status = WorkerStatus::stopped;
  WorkerErrorCode code = WorkerErrorCode::none;
  friend bool operator==(const StatusPair&, const StatusPair&) = default;
};

struct WorkerHooks {
  std::function<void(WorkerErrorCode)> error;
  // extensionConnected newly true, meetJoined newly true.
  std::function<void(bool, bool)> setup_progress;
  std::function<void()> sessions_ended;
  std::function<void(WorkerStatus, WorkerErrorCode)> status;
  std::function<void()> presence;
  // The new generation's transport, after a valid hello.
  std::function<void(std::shared_ptr<ipc::transport::Transport>)> transport;
};

}  // namespace desktop_core::worker::supervisor
