#pragma once

// The exit side of the install flow: the exit waiter that every exit request starts for the install it admitted or
// found, and the install at the event loop's end. Both wait for the install's decision on its watch until the swap
// deadline, one instant per install shared by every waiter; an install that has not reached the swap by then is
// cut (its gate closed, so the installer never starts) and the exit goes on with the kind that asked for it.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/app/update_install/flow.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::app::update_install {

// Every exit waiter's budget, and the loop end's.
inline constexpr rt::Duration kSwapBudget = std::chrono::seconds(15);
// How long past the deadline a waiter still waits for a launch that committed its gate: the app's exit watchdog
// is armed only once the exit begins, after the hand-over, so a launch that never returns must not hold the exit.
inline constexpr rt::Duration kWatchdogArmBudget = std::chrono::seconds(5);

// What a waiter ends with: the install decided or ended (also after a committed launch), nothing to wait for, or
// the install was cut at the deadline.
inline constexpr std::uint8_t kWaitDecided = 1;
inline constexpr std::uint8_t kWaitNothing = 2;
inline constexpr std::uint8_t kWaitCut = 4;

// What cut_at_deadline answers besides an exit kind: the install's task ended, or its launch is under way.
inline constexpr std::uint8_t kCutEnded = 5;
inline constexpr std::uint8_t kCutLaunching = 6;

// The exit waiter of `watch`: fixes the watch's deadline (now + budget, unless a waiter fixed it before), answers
// 1 at once when the watch is decided or ended already, else waits for that until the deadline and then cuts.
boost::asio::awaitable<std::uint8_t> install_before_exit(std::shared_ptr<InstallFlow> flow,
                                                         std::shared_ptr<lifecycle::ExitWatch> watch,
                                                         rt::Duration budget);
// Spawns install_before_exit with kSwapBudget on the flow's runtime; the handle ends with the waiter's answer.
rt::JoinHandle<std::uint8_t> spawn_exit_waiter(const std::shared_ptr<InstallFlow>& flow,
                                               const std::shared_ptr<lifecycle::ExitWatch>& watch);

// The event loop ended before the app's exit ran: waits for the install under way (closing its gate when the
// installer would hand the process over), or installs a ready update first when the backend swaps in place.
// Answers 2 when there was nothing to wait for, else the waiter's answer.
boost::asio::awaitable<std::uint8_t> install_at_loop_end(std::shared_ptr<ExitAdapter> adapter, rt::Duration budget);

// The deadline passed, under the state lock: kCutEnded when the install's task has ended, kCutLaunching when the
// backend committed the gate first; otherwise the install is cut and the answer is the kind to hand over (a
// restart as a plain exit, 2 as 4), or 255 when the exit was handed back already or no kind is left.
std::uint8_t cut_at_deadline(InstallFlow& flow, lifecycle::ExitWatch& watch);
// The install is cut without looking at its end or its gate; the kind to hand over as cut_at_deadline answers it.
std::uint8_t cut_install(InstallFlow& flow, lifecycle::ExitWatch& watch);

// What the loop's end does, decided under the state lock. Each answer but none and done carries the current watch.
struct LoopEndDecision {
  enum class Kind : std::uint8_t { none, done, wait, hand_back };
  Kind kind = Kind::none;
  std::shared_ptr<lifecycle::ExitWatch> watch;
};
LoopEndDecision loop_end_decision(InstallFlowState& state, std::uint8_t availability);

// The session-end line, for kind 3 with an installer that hands the process over.
void log_session_end(std::uint8_t kind, std::uint8_t availability);

}  // namespace desktop_core::app::update_install
