#include "core/app/lifecycle/exit_watch.hpp"

#include "core/app/lifecycle/watchdog.hpp"

namespace desktop_core::app::lifecycle {

rt::Instant Deadline::get_or_set(const rt::Clock& clock, rt::Duration d) {
  std::lock_guard guard(lock_);
  slot_.offer(add_or_now(clock.now(), d));
  return *slot_.get();
}

std::optional<rt::Instant> Deadline::get() const {
  std::lock_guard guard(lock_);
  return slot_.get();
}

ExitWatch::ExitWatch(std::uint8_t cause, std::optional<rt::Instant> deadline)
    : cause_(cause),
      given_deadline_(deadline),
      decision_tx_(rt::make_watch<Decision>(Decision{kUndecided, 0}).first) {}

std::shared_ptr<ExitWatch> ExitWatch::create(std::uint8_t cause, std::optional<rt::Instant> deadline) {
  return std::make_shared<ExitWatch>(cause, deadline);
}

bool ExitWatch::decide_once(std::uint8_t decision, std::uint8_t detail) {
  return decision_tx_.send_if_modified([&](Decision& value) {
    if (value.first != kUndecided) return false;
    value = Decision{decision, detail};
    return true;
  });
}

ExitWatch::Decision ExitWatch::current() const { return decision_tx_.get(); }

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
