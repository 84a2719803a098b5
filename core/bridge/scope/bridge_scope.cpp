/*
 * Admits services through a counting gate and drains them at exit. Each service carries its gate
 * entry, so the count reaches zero when the last one ends. A drain closes the gate, fires the
 * drain signal and waits for that zero or the deadline. Its guard fires the cut signal on a way
 * out that has not disarmed it.
 */
#include "core/bridge/scope/bridge_scope.hpp"

#include <utility>

#include "core/bridge/scope/service.hpp"
#include "core/log/log.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::scope {

BridgeScope::BridgeScope(rt::Executor runtime, std::shared_ptr<rt::Clock> clock)
    : runtime_(std::move(runtime)), clock_(std::move(clock)) {}

bool BridgeScope::spawn_service(asio::awaitable<void> work, StopChoice choice) const {
  rt::CancelToken first = choice == StopChoice::drain ? drain_ : cut_;
  if (!gate_.try_enter()) return false;
  // Made right after the gate was entered and moved into the task, so the place is given back when
  // the task's frame goes.
  GateEntry entry(gate_);
  rt::spawn(runtime_, guarded_service(std::move(work), std::move(first), cut_, std::move(entry)),
            rt::PanicNote{kLogTarget, "bridge service task panicked"});
  return true;
}

namespace {

ServicesDrain time_out(DrainGuard& guard, const InFlightGate& gate, const rt::CancelToken& cut) {
  // Disarmed first, or the guard would cut and warn a second time on return.
  guard.disarm();
  // Counted before the cut, which may already set services leaving.
  const std::uint64_t pending = gate.value().count;
  cut.cancel();
  VQ_WARN(kLogTarget, "bridge services drain timed out", {"pending", pending});
  return ServicesDrain{true, pending};
}

bool idle(const GateValue& value) { return value.count == 0; }

}  // namespace

asio::awaitable<ServicesDrain> BridgeScope::drain_bridge_services(rt::Duration services) {
  // These copies are taken before the first wait, and no member is read after it.
  const std::shared_ptr<rt::Clock> clock = clock_;
  const InFlightGate gate = gate_;
  const rt::CancelToken cut = cut_;
  const rt::Instant deadline = rt::saturating_add(clock->now(), services);
  // Closed before the signal fires, so no new service can slip in and the count can only fall.
  gate.close();
  drain_.cancel();
  DrainGuard guard(cut, gate);
  if (idle(gate.value())) {
    guard.disarm();
    co_return ServicesDrain{};
  }
  // No time at all gives the services none: they are not given a turn to leave first.
  if (deadline <= clock->now()) co_return time_out(guard, gate, cut);

  rt::WatchReceiver<GateValue> counts = gate.subscribe();
  asio::awaitable<rt::WaitStatus> drained = counts.wait_for(idle);
  asio::awaitable<rt::WaitStatus> timer = clock->sleep_until(deadline);
  auto won = co_await rt::select_biased(std::move(drained), std::move(timer));
  // Winning is not enough: a wait that ended without being ready means this drain was itself cut,
  // and the guard must stay armed.
  if (won.index() == 0 && std::get<0>(won) == rt::WaitStatus::ready) {
    guard.disarm();
    co_return ServicesDrain{};
  }
  if (won.index() == 1 && std::get<1>(won) == rt::WaitStatus::ready) co_return time_out(guard, gate, cut);
  // This drain was cut from outside: the guard reports it as it goes.
  co_return ServicesDrain{};
}

DrainGuard::~DrainGuard() {
  if (!armed_) return;
  const std::uint64_t pending = gate_.value().count;
  cut_.cancel();
  VQ_WARN(kLogTarget, "bridge services drain cut before its deadline", {"pending", pending});
}

}  // namespace desktop_core::bridge::scope
