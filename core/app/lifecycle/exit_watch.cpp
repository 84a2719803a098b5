/*
 * Settles once-only facts between an install and an exit that run at the same time. The decision
 * and the end code travel through value_tx_, which wakes its watchers when the update callback
 * answers true. The launch gate and the deadline each sit under a mutex of their own, so the side
 * that comes first fixes the result.
 */
#include "core/app/lifecycle/exit_watch.hpp"

#include "core/app/lifecycle/watchdog.hpp"

namespace desktop_core::app::lifecycle {

rt::Instant Deadline::get_or_set(const rt::Clock& clock, rt::Duration d) {
  std::lock_guard guard(lock_);
  // A later offer is dropped: once 10 s is stored, a call at 5 s with d = 30 s still answers 10 s.
  slot_.offer(add_or_now(clock.now(), d));
  return *slot_.get();
}

std::optional<rt::Instant> Deadline::get() const {
  std::lock_guard guard(lock_);
  return slot_.get();
}

ExitWatch::ExitWatch(std::uint8_t kind, std::optional<util::version::Version> preset_version)
    : kind_(kind), preset_version_(preset_version), value_tx_(rt::make_watch<WatchValue>(WatchValue{}).first) {}

std::shared_ptr<ExitWatch> ExitWatch::create(std::uint8_t kind, std::optional<util::version::Version> preset_version) {
  return std::make_shared<ExitWatch>(kind, preset_version);
}

bool ExitWatch::decide_once(std::uint8_t decision) {
  return value_tx_.send_if_modified([&](WatchValue& value) {
    if (value.decided) return false;
    value.decided = true;
    value.decision = decision;
    return true;
  });
}

void ExitWatch::publish_end(std::uint8_t end_code) {
  value_tx_.send_if_modified([&](WatchValue& value) {
    value.end_code = end_code;
    // Unlike decide_once, answers true even for a repeated code.
    return true;
  });
}

bool ExitWatch::commit_gate() {
  std::lock_guard guard(gate_lock_);
  if (gate_ != Gate::open) return false;
  gate_ = Gate::committed;
  return true;
}

ExitWatch::Gate ExitWatch::close_gate() {
  {
    std::lock_guard guard(gate_lock_);
    if (gate_ == Gate::committed) return Gate::committed;
    gate_ = Gate::closed;
  }
  // Outside the lock: cancelling runs the token's callbacks. A second close cancels again, which does nothing.
  token_.cancel();
  return Gate::closed;
}

}  // namespace desktop_core::app::lifecycle
