#pragma once

// The analytics' exit flush: the flush sub-interface through which the exit step "outbox-flush" holds the
// analytics (declared here, with the analytics, and called by the app's shutdown), the answer of the outbox's
// flush, and the wait of a flush that starts at once and answers the flush's own outcome, or "a write still runs"
// when the given time passes first.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::analytics {

namespace asio = boost::asio;

namespace outbox {
// The exit flush's answer. The exit reads only `unfinished`.
struct FlushStatus {
  std::uint64_t settled_by_flush = 0;  // events the flush's delivery settled
  std::uint64_t queued = 0;            // the queue's length
  bool written = false;                // every change is in the outbox file
  bool unfinished = false;             // a file job still runs, or the flush did not end in time

  friend bool operator==(const FlushStatus&, const FlushStatus&) = default;
};
}  // namespace outbox

// The analytics as the exit step holds them: one operation, the same as the analytics port's.
class ExitFlush {
 public:
  virtual ~ExitFlush() = default;
  // Closes the outbox to new events and starts its last write and delivery within `budget` at the call; the
  // answer is the wait for that flush. Without an outbox it completes at once.
  virtual asio::awaitable<outbox::FlushStatus> flush_at_exit(rt::Duration budget) = 0;
  // No outbox: completes at once, with nothing unfinished.
  static std::shared_ptr<ExitFlush> null_object();
};

enum class FlushOutcome : std::uint8_t { flushed = 0, write_runs = 1, panicked = 2 };

// The outbox's flush under way.
class FlushHandle {
 public:
  virtual ~FlushHandle() = default;
  // The outcome once the flush has one.
  virtual std::optional<FlushOutcome> answer() = 0;
  // Ready once answer() has one (at once when it has), cancelled when cut.
  virtual asio::awaitable<rt::WaitStatus> answered() = 0;
};

class OutboxClient {
 public:
  virtual ~OutboxClient() = default;
  // The outbox's one-shot flush start (limit now + duration, now + one day on overflow); a later call answers a
  // handle over the flush already under way.
  virtual std::shared_ptr<FlushHandle> begin_flush(rt::Duration duration) = 0;
};

namespace detail {
inline asio::awaitable<FlushOutcome> await_flush(std::shared_ptr<FlushHandle> handle, rt::Duration duration,
                                                 std::shared_ptr<rt::Clock> clock) {
  // The deadline is set at the first poll; none when the addition overflows.
  const rt::Instant deadline = rt::saturating_add(clock->now(), duration);
  for (;;) {
    // The handle is asked first, so an answer wins over a deadline that passed at the same poll.
    if (const std::optional<FlushOutcome> outcome = handle->answer()) co_return *outcome;
    if (deadline != rt::kNever && clock->now() >= deadline) co_return FlushOutcome::write_runs;
    auto won = co_await rt::select_biased(handle->answered(), clock->sleep_until(deadline));
    static_cast<void>(won);
  }
}
}  // namespace detail

// Starts the flush now with `duration` and answers the operation that waits for it.
inline asio::awaitable<FlushOutcome> flush_outbox(OutboxClient& client, rt::Duration duration,
                                                  std::shared_ptr<rt::Clock> clock) {
  std::shared_ptr<FlushHandle> handle = client.begin_flush(duration);
  return detail::await_flush(std::move(handle), duration, std::move(clock));
}

}  // namespace desktop_core::analytics
