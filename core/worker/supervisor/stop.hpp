#pragma once

// The stop that the app asks for (the dashboard's stop, the exit's worker step): the stop request, the shutdown
// message, the stop task and its handle, and a start asked for while the stop runs.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ipc/transport.hpp"
#include "core/rt/watch.hpp"
#include "core/worker/supervisor/exit.hpp"
#include "core/worker/supervisor/supervisor.hpp"
#include "core/worker/supervisor/tail.hpp"

namespace desktop_core::worker::supervisor::stop {

inline constexpr std::string_view kLogTarget = "desktop_core::worker::supervisor::stop";

// A stop's handle: 0 while the stop runs, 1 once it has finished; a receiver also wakes when every sender is gone.
using StopHandle = rt::WatchReceiver<std::uint8_t>;

// Requests a stop, or joins the one that runs; never waits.
StopHandle queue_shutdown(const std::shared_ptr<Supervisor>& supervisor);

// queue_shutdown, then waits until the handle reads 1 or has no sender left.
boost::asio::awaitable<void> stop_and_wait(std::shared_ptr<Supervisor> supervisor);

// The stop task: waits for the generation's process record to end, ends the stop, then waits for every older
// generation's task to finish, and sets the handle to 1.
boost::asio::awaitable<void> stop_worker(std::shared_ptr<Supervisor> supervisor,
                                         std::shared_ptr<rt::WatchSender<std::uint8_t>> handle, std::uint64_t id,
                                         std::optional<rt::WatchReceiver<std::uint8_t>> ended,
                                         std::vector<rt::WatchReceiver<std::uint64_t>> completions);

// Ends stop `id` and runs a start queued meanwhile.
void finish_stop(Supervisor& supervisor, std::uint64_t id);

// Closes the link (and so the worker's standard input), gives the worker 3 s, then kills and reaps it.
boost::asio::awaitable<exit::GenerationEnd> close_stdin_then_kill(tail::ExitCell& cell,
                                                                  ipc::transport::Transport& transport);

}  // namespace desktop_core::worker::supervisor::stop
