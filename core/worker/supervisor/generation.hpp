#pragma once

// The generation task: drives one spawned worker from the hello to the exit classification. It greets the worker,
// opens the link and hands the transport to the app, passes the worker's control messages, reacts to a stop, to
// the exit, to the link's death and to the end of the worker's output, ends the generation in the state, reads
// the last messages for 1 s and hands the end to the exit classification. A guard ends the generation when the
// task panics or is dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/reader.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "core/worker/supervisor/tail.hpp"

namespace desktop_core::worker::supervisor {

inline constexpr std::chrono::seconds kOutputEndWait{3};
inline constexpr std::chrono::seconds kStopWindow{3};
inline constexpr std::chrono::seconds kTail{1};

// What the spawn hands to the generation task. Move-only.
struct GenerationContext {
  std::uint64_t generation = 0;
  rt::CancelToken token;  // the generation's; a stop cancels it
  rt::Duration hello_timeout{};
  std::shared_ptr<ipc::transport::Transport> transport;
  ipc::reader::InboxConsumer inbox;
  tail::ExitCell process;
  rt::JoinHandle<void> log_task;  // the server.log copy
  rt::CancelToken log_stop;
  std::shared_ptr<std::atomic<bool>> port_flag;
  std::shared_ptr<Supervisor> supervisor;
  // This generation's completion signal: 1 as the task's last act (or its guard's).
  std::shared_ptr<rt::WatchSender<std::uint64_t>> done;
};

boost::asio::awaitable<void> run_supervisor(GenerationContext context);

}  // namespace desktop_core::worker::supervisor
