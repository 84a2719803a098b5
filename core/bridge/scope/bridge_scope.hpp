#pragma once

// The owner of every bridge service: the runtime they run on, the drain and cut signals that stop them, and the
// in-flight gate that counts them so that the exit can drain them. One per bridge set, shared.
//
//   scope->spawn_service(report(...), StopChoice::cut_only);   // false: the bridges drain, the work was dropped
//   auto drained = co_await scope->drain_bridge_services(share);

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/scope.hpp"
#include "core/bridge/scope/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/rt/spawn.hpp"

namespace desktop_core::bridge::scope {

namespace asio = boost::asio;

// Which signals stop a service: the drain signal first and the cut signal second, or the cut signal alone (as
// both), for work that must outlive the drain's start.
enum class StopChoice : std::uint8_t { drain, cut_only };

// Thread-safe. Services hold only clones of its signals and gate, never the scope itself.
class BridgeScope final : public BridgeScopePort {
 public:
  // `clock` times the drain's deadline.
  explicit BridgeScope(rt::Executor runtime, std::shared_ptr<rt::Clock> clock = rt::steady_clock());

  const rt::Executor& runtime() const { return runtime_; }
  // Fired when the exit's drain begins.
  const rt::CancelToken& drain_signal() const { return drain_; }
  // Fired when the drain runs out of time or is dropped before it finished.
  const rt::CancelToken& cut_signal() const { return cut_; }
  const InFlightGate& gate() const { return gate_; }

  // Admits the work as a service and spawns it detached: true. Once the gate is closed: false, and the work is
  // dropped unstarted before this returns (its own guards run).
  bool spawn_service(asio::awaitable<void> work, StopChoice choice) const;

  // The exit's drain of the services: closes the gate, fires the drain signal and waits until no service is
  // left or `services` has passed. Then it fires the cut signal and logs WARN "bridge services drain timed out"
  // (pending), answering timed out with the count still in flight. Dropped or cut before either, it fires the
  // cut signal and logs WARN "bridge services drain cut before its deadline" (pending).
  asio::awaitable<ServicesDrain> drain_bridge_services(rt::Duration services) override;

 private:
  const rt::Executor runtime_;
  const std::shared_ptr<rt::Clock> clock_;
  const rt::CancelToken cut_;
  const rt::CancelToken drain_;
  const InFlightGate gate_;
};

// Armed by a running drain: when the drain is dropped before it disarms it, it fires the cut signal and logs
// WARN "bridge services drain cut before its deadline" with the count still in flight. Move-only.
class DrainGuard {
 public:
  DrainGuard(rt::CancelToken cut, InFlightGate gate) : cut_(std::move(cut)), gate_(std::move(gate)) {}
  DrainGuard(const DrainGuard&) = delete;
  DrainGuard& operator=(const DrainGuard&) = delete;
  ~DrainGuard();

  void disarm() { armed_ = false; }

 private:
  rt::CancelToken cut_;
  InFlightGate gate_;
  bool armed_ = true;
};

}  // namespace desktop_core::bridge::scope
