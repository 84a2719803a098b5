#pragma once

// The analytics client's outbox flush as the exit awaits it: the flush starts at once; the answer is the flush's
// own outcome, or "a write still runs" when the given time passes first. The port the exit calls is declared
// here, with the analytics, and the app's shutdown calls it.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::analytics {

namespace asio = boost::asio;

enum class FlushOutcome : std::uint8_t { flushed = 0, write_runs = 1, panicked = 2 };

// The analytics client's outbox flush, as the exit calls it.
class AnalyticsPort {
 public:
  virtual ~AnalyticsPort() = default;
  virtual asio::awaitable<FlushOutcome> flush_outbox(rt::Duration share) = 0;
  // No outbox: flushed at once.
  static std::shared_ptr<AnalyticsPort> null_object();
};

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
