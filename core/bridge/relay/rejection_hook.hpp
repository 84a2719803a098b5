#pragma once

// The relay's rejection hook: when the speech relay refuses the WebSocket upgrade with 401 or 403, one follow-up
// operation starts, at most one per 60 s across every session, as a bridge service that the drain stops.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/relay/interval_slot.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::relay {

namespace asio = boost::asio;

// Answers a new operation, not yet started.
using FollowUp = std::function<asio::awaitable<void>()>;

// Shared by its session; fire may run on any thread of the runtime.
class RejectionHook {
 public:
  RejectionHook(std::shared_ptr<IntervalSlot> slot, std::shared_ptr<const scope::BridgeScope> scope,
                FollowUp follow_up, std::shared_ptr<rt::Clock> clock = rt::steady_clock())
      : slot_(std::move(slot)), scope_(std::move(scope)), follow_up_(std::move(follow_up)), clock_(std::move(clock)) {}

  // A spent claim stays spent even when the scope is draining and the operation is dropped unstarted.
  void fire() const {
    if (!slot_->try_claim(clock_->now())) return;
    asio::awaitable<void> operation = follow_up_();
    scope_->spawn_service(std::move(operation), scope::StopChoice::drain);
  }

 private:
  std::shared_ptr<IntervalSlot> slot_;
  std::shared_ptr<const scope::BridgeScope> scope_;
  FollowUp follow_up_;
  std::shared_ptr<rt::Clock> clock_;
};

}  // namespace desktop_core::bridge::relay
