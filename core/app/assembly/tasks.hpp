#pragma once

// Small pieces of work that the core assembly hands out to run later: the actions of the start's teardowns, the
// worker start and stop helpers, the wait for the dashboard intro flag write and the tray-shown callback.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/assembly/worker_slot.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"
#include "core/rt/watch.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::assembly {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline constexpr std::string_view kLogTarget = "desktop_core::app::assembly";
inline constexpr std::string_view kWiringTarget = "velquarin_desktop_lib::wiring";
inline constexpr rt::Duration kStartRecordCap = 3s;
inline constexpr rt::Duration kUpdaterCap = 2s;

// Waits until the start-record watch reads 1 or its sender is gone, at most `d` from the first poll (a sum that
// overflows never fires). Answers true, after WARN "the start's record did not finish in time", when cut.
asio::awaitable<bool> await_start_record(rt::Clock& clock, rt::WatchReceiver<std::uint8_t> record, rt::Duration d);

// Stops the worker and waits, without a limit of its own, until the stop handle reads 1 or loses its senders;
// finishes at once without a supervisor.
asio::awaitable<void> stop_worker(std::shared_ptr<const WorkerSlot> slot);

// Starts the worker from the app: the supervisor's answer, or none when this process has no worker (logged INFO
// "no worker in this build; nothing started" or "no worker in this process (its token was refused); not started").
std::optional<bool> start_worker(const WorkerSlot& slot);
// The same with the answer dropped.
void start_worker_detached(const WorkerSlot& slot);

// True when the pending write finished (whatever its result) or there was none; false after WARN "the dashboard
// intro flag write did not finish in time" when `d` ran out first. The write is never aborted.
asio::awaitable<bool> await_intro_flag_write(rt::Clock& clock, rt::Duration d,
                                             std::optional<rt::JoinHandle<void>> write);

// Marks the launch as started (the tracker keeps the first mark) and finishes.
asio::awaitable<void> on_tray_shown(std::function<void()> mark_started);

// The smaller of a duration and a cap.
rt::Duration capped(rt::Duration d, rt::Duration cap);

// The teardowns the assembly registers, by their names.
lifecycle::Teardown attempt_record_teardown(std::shared_ptr<rt::Clock> clock, rt::WatchReceiver<std::uint8_t> record);
lifecycle::Teardown updater_teardown(util::service::Service<shutdown::UpdaterPort> updater);
lifecycle::Teardown worker_teardown(std::shared_ptr<const WorkerSlot> slot);
lifecycle::Teardown bridges_teardown(std::shared_ptr<rt::Clock> clock,
                                     util::service::Service<bridge::scope::BridgeScopePort> bridges);
// A plain teardown that aborts tasks ("wake", "updater_tasks", "electron_cleanup") and finishes at once.
lifecycle::Teardown abort_teardown(std::string_view name, std::vector<rt::AbortHandle> tasks);

}  // namespace desktop_core::app::assembly
