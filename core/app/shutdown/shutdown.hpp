#pragma once

// The ordered stop of a running app: claimed once, then named steps against one deadline, each with a share of
// the time left computed just before it starts. A step that misses its share is logged by its name and reason
// and never retried; the sequence always runs to its end.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/app/assembly/worker_slot.hpp"
#include "core/app/lifecycle/lifecycle.hpp"
#include "core/app/shutdown/ports.hpp"
#include "core/rt/clock.hpp"
#include "core/util/service.hpp"

namespace desktop_core::app::shutdown {

inline constexpr std::string_view kLogTarget = "desktop_core::app::shutdown";

// A follower's stop signal: told to stop without awaiting anything.
using StopSignal = std::move_only_function<void()>;

// An assembled app.
struct FullTarget {
  std::vector<StopSignal> followers;  // signalled in this order
  util::service::Service<UpdaterPort> updater;
  util::service::Service<AnalyticsPort> analytics;
  util::service::Service<IntroFlagSlot> intro_flag;
  std::shared_ptr<const assembly::WorkerSlot> worker;  // null: no worker step
  util::service::Service<bridge::scope::BridgeScopePort> bridges;
};

// A safe-mode or reduced app.
struct ReducedTarget {
  util::service::Service<UpdaterPort> updater;
  util::service::Service<AnalyticsPort> analytics;
};

using ShutdownTarget = std::variant<FullTarget, ReducedTarget>;

// 0 every named step finished, 1 at least one did not, 2 the shutdown had been claimed before and nothing ran.
asio::awaitable<std::uint8_t> run(rt::Clock& clock, ShutdownTarget& target, lifecycle::ClosingFlags& flags,
                                  std::optional<lifecycle::CleanExitMark> mark, rt::Duration budget);

// Signals every follower once, in order, under one panic guard (WARN "disposing the followers panicked; the exit
// goes on").
void dispose_followers(std::vector<StopSignal>& followers);

// The bridges' services drained within half_share(share), the whole bounded by now + share. Logs WARN "the
// bridges' drain timed out; the usage reports left were cancelled" (pending), "the bridges' drain panicked; the
// exit goes on" or "the bridges' drain was cut at its share; the exit goes on".
asio::awaitable<void> drain_bridges_within(rt::Clock& clock, bridge::scope::BridgeScopePort& bridges,
                                           rt::Duration share);

// The exit's bridges' drain: skipped with WARN "the bridges' drain was skipped: no time left" when nothing is
// left of `deadline`; otherwise drain_bridges_within with bridges_share of what is left.
asio::awaitable<void> drain_bridges(rt::Clock& clock, bridge::scope::BridgeScopePort& bridges, rt::Instant deadline);

// The exit runner that the start's hand-over stores: runs the shutdown over `target`.
std::unique_ptr<lifecycle::ExitRunner> make_runner(std::shared_ptr<rt::Clock> clock, ShutdownTarget target);

}  // namespace desktop_core::app::shutdown
