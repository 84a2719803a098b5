#pragma once

// The owner's wait between passes: its wake signal or its pass timer, whichever comes first.

#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/notify.hpp"

namespace desktop_core::analytics::outbox {

namespace asio = boost::asio;

// Ticks `period` apart on `clock`, the first `period` after it is made. A tick taken late delays the ones after
// it: the next comes `period` after it was taken, so ticks never bunch. Owned by one task.
class PassTimer {
 public:
  PassTimer(std::shared_ptr<rt::Clock> clock, rt::Duration period);

  rt::Clock& clock() const { return *clock_; }
  // The instant of the next tick.
  rt::Instant next() const { return next_; }
  bool due() const { return clock_->now() >= next_; }
  // Takes the tick that is due and answers its instant; the next one is `period` from now.
  rt::Instant take();
  // A fair coin for the order in which the two sides of the wait are tried.
  bool flip();

 private:
  std::shared_ptr<rt::Clock> clock_;
  rt::Duration period_;
  rt::Instant next_;
  std::uint64_t coin_;
};

struct Woken {};
struct Ticked {
  rt::Instant at;  // the tick's instant
};
using WakeOrTick = std::variant<Woken, Ticked>;

// Ready when `wake` is notified (or holds its permit) or `timer` ticks; answers which. What is ready at once is
// tried in a random order, so that neither side starves the other. While both are waited for, a notification that
// comes with the tick wins and the tick stays due for the next wait: a permit is never lost to a tick.
asio::awaitable<WakeOrTick> poll_wake_or_tick(rt::Notify& wake, PassTimer& timer);

}  // namespace desktop_core::analytics::outbox
