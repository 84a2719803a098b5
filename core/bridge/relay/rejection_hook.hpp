#pragma once

// The relay's rejection hook: when the speech relay refuses the WebSocket upgrade with 401 or 403, one follow-up
// operation starts, at most one per 60 s across every session, as a detached bridge task under the scope's gate.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/interval_slot.hpp"
#include "core/bridge/scope.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/select.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::bridge::relay {

namespace asio = boost::asio;

// What the hook uses of the bridge scope: where its tasks run, the two stop signals every bridge task watches,
// and the gate the scope's drain waits on.
struct HookScope {
  rt::Executor runtime;
  rt::CancelToken stop_first;
  rt::CancelToken stop_second;
  scope::InFlightGate gate;
};

// Answers a new operation, not yet started.
using FollowUp = std::function<asio::awaitable<void>()>;

namespace detail {
inline asio::awaitable<void> follow_up_task(asio::awaitable<void> operation, [[maybe_unused]] scope::GateEntry entry,
                                            rt::CancelToken stop_first, rt::CancelToken stop_second) {
  co_await rt::select_biased(stop_first.cancelled(), stop_second.cancelled(), std::move(operation));
}
}  // namespace detail

// Shared by its session; fire may run on any thread of the runtime.
class RejectionHook {
 public:
  RejectionHook(std::shared_ptr<IntervalSlot> slot, std::shared_ptr<const HookScope> scope, FollowUp follow_up,
                std::shared_ptr<rt::Clock> clock = rt::steady_clock())
      : slot_(std::move(slot)), scope_(std::move(scope)), follow_up_(std::move(follow_up)), clock_(std::move(clock)) {}

  // A spent claim stays spent even when the scope is draining and the operation is dropped unstarted.
  void fire() const {
    if (!slot_->try_claim(clock_->now())) return;
    asio::awaitable<void> operation = follow_up_();
    rt::CancelToken stop = scope_->stop_first;
    if (!scope_->gate.try_enter()) return;
    scope::GateEntry entry(scope_->gate);
    rt::spawn(scope_->runtime,
              detail::follow_up_task(std::move(operation), std::move(entry), std::move(stop), scope_->stop_second),
              rt::PanicNote{"desktop_core::bridge::relay", "bridge request task panicked"});
  }

 private:
  std::shared_ptr<IntervalSlot> slot_;
  std::shared_ptr<const HookScope> scope_;
  FollowUp follow_up_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace desktop_core::bridge::relay
