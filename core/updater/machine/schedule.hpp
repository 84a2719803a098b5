#pragma once

// The steps that run beside the check itself: the schedule (the first check as soon as the machine is bound, then
// one every six hours), the sweep of what earlier processes left, and the discard step that every run uses to
// await the background discards of replaced candidates.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/updater/machine/machine.hpp"

namespace desktop_core::updater::machine {

inline constexpr std::chrono::seconds kCheckPeriod{21600};

// Waits for bind, then requests a (non-user) check at once and again on a grid of kCheckPeriod from that moment on
// the machine's clock; ticks that passed while a check ran are skipped, never caught up. Ends when the machine
// closes (the close is polled before the other wait). At most one per machine: a second one logs DEBUG
// "updater: the schedule already runs" and ends at once.
asio::awaitable<void> schedule(std::shared_ptr<UpdaterMachine> machine);

// The backend's sweep on the blocking pool, holding one unit of the gate. Nothing after the close (DEBUG
// "updater: no sweep after the close"); a sweep that does not return is logged WARN "updater: a sweep did not
// finish" (sweep_panicked).
asio::awaitable<void> sweep_step(std::shared_ptr<UpdaterMachine> machine, std::uint8_t candidates_only);

// Awaits the background discards queued so far, in order; each that did not return is logged WARN
// "updater: a discard did not finish" (discard_panicked) and the next is still awaited.
asio::awaitable<void> discard_step(std::shared_ptr<UpdaterMachine> machine);

}  // namespace desktop_core::updater::machine
