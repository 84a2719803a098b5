/*
 * Waits for a wake signal or a periodic tick: it first tries both sides without suspending, in an
 * order set by a coin flip, then suspends until either comes. The timer has no lock and changes on
 * each flip and take, so a single task must use it.
 */
#include "core/analytics/outbox/wake.hpp"

#include <utility>

#include "core/rt/select.hpp"

namespace desktop_core::analytics::outbox {

// The seed's lowest bit is forced to 1, because xorshift started from zero stays at zero and flip
// would answer false forever.
PassTimer::PassTimer(std::shared_ptr<rt::Clock> clock, rt::Duration period)
    : clock_(std::move(clock)),
      period_(period),
      next_(rt::saturating_add(clock_->now(), period)),
      coin_((static_cast<std::uint64_t>(next_.time_since_epoch().count()) ^ reinterpret_cast<std::uintptr_t>(this)) | 1) {}

rt::Instant PassTimer::take() {
  const rt::Instant at = next_;
  next_ = rt::saturating_add(clock_->now(), period_);
  return at;
}

bool PassTimer::flip() {
  // xorshift64: no security, only variety.
  coin_ ^= coin_ << 13;
  coin_ ^= coin_ >> 7;
  coin_ ^= coin_ << 17;
  return (coin_ & 1) != 0;
}

asio::awaitable<WakeOrTick> poll_wake_or_tick(rt::Notify& wake, PassTimer& timer) {
  for (;;) {
    const bool tick_first = timer.flip();
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == tick_first) {
        if (timer.due()) co_return Ticked{timer.take()};
      } else if (wake.try_take_permit()) {
        co_return Woken{};
      }
    }
    auto notified = wake.notified();
    auto tick = timer.clock().sleep_until(timer.next());
    auto won = co_await rt::select_biased(std::move(notified), std::move(tick));
    // A tick that wins is not answered here: the loop goes round and its due check takes it.
    if (won.index() == 0 && std::get<0>(won) == rt::WaitStatus::ready) co_return Woken{};
  }
}

}  // namespace desktop_core::analytics::outbox
