#pragma once

// The host's means of ending a worker that does not end by itself: waiting for its exit until a deadline, and
// killing and reaping it, each within 3 s.

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/oneshot.hpp"
#include "core/worker/process.hpp"

namespace desktop_core::worker::supervisor::tail {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::tail";
inline constexpr std::chrono::seconds kExitWait{3};

// A generation's process handles: the kill token and the exit report, with the exit kept once known. Used by
// the generation task only.
struct ExitCell {
  rt::CancelToken kill;
  rt::OneShotReceiver<process::WorkerExit> report;
  std::shared_ptr<rt::Clock> clock;
  std::optional<process::WorkerExit> exit;  // once the report came (unknown when it closed without one)
  bool reap_timed_out = false;              // a reap after the kill timed out: later reaps do not wait

  // Waits for the report (no limit) and keeps it; answers at once when known. Cancellable; consumes nothing
  // when cut.
  boost::asio::awaitable<void> exited();
};

// The exit, or none when `deadline` passes first.
boost::asio::awaitable<std::optional<process::WorkerExit>> wait_exit_until(ExitCell& cell, rt::Instant deadline);

// Kills the process (through its watcher) and waits up to 3 s for the exit; unknown after WARN "worker was not
// reaped in time after the kill", and at once for every later reap of the same process.
boost::asio::awaitable<process::WorkerExit> kill_and_reap(ExitCell& cell);

}  // namespace desktop_core::worker::supervisor::tail
