/*
 * Ends the process at a deadline from a detached thread. start() builds the shared state and hands
 * it to that thread, whose run() loop sleeps on a condition variable until the deadline and then
 * calls the exit action. arm() moves the deadline under the mutex the loop holds while reading it,
 * then wakes the loop so that the new value counts. The default action, end_process, gives the
 * installed flush hook a bounded time and exits.
 */
#include "core/app/lifecycle/watchdog.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

#include "core/rt/deadline.hpp"
#include "core/rt/thread_name.hpp"

namespace desktop_core::app::lifecycle {

namespace {

struct FlushSlot {
  std::mutex lock;
  std::function<void()> flush;
};

FlushSlot& flush_slot() {
  // Never destroyed: end_process may run while static destruction is under way on another thread.
  static FlushSlot* const slot = new FlushSlot();
  return *slot;
}

struct FlushDone {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

std::function<void()> set_exit_flush(std::function<void()> flush) {
  FlushSlot& slot = flush_slot();
  std::lock_guard guard(slot.lock);
  return std::exchange(slot.flush, std::move(flush));
}

void end_process(int code) {
  std::function<void()> flush;
  {
    FlushSlot& slot = flush_slot();
    // Only tried: a thread holding the slot must not hold up the exit, so a taken lock means
    // ending without a flush.
    std::unique_lock guard(slot.lock, std::try_to_lock);
    if (guard.owns_lock()) flush = slot.flush;
  }
  if (flush) {
    // Shared with the helper thread, which may still be flushing when the bounded wait gives up.
    auto done = std::make_shared<FlushDone>();
    try {
      std::thread([flush = std::move(flush), done] {
        try {
          flush();
        } catch (...) {
        }
        {
          std::lock_guard guard(done->lock);
          done->done = true;
        }
        done->cv.notify_all();
      }).detach();
      std::unique_lock guard(done->lock);
      done->cv.wait_for(guard, kExitFlushBound, [&] { return done->done; });
    } catch (...) {
      // No thread for the flush: end without it.
    }
  }
  std::_Exit(code);
}

rt::Instant add_or_now(rt::Instant now, rt::Duration d) {
  const rt::Instant sum = rt::saturating_add(now, d);
  // A saturated sum would put the deadline out of reach; now makes it due at once.
  if (sum == rt::kNever && d > rt::Duration::zero()) return now;
  if (sum == rt::Instant::min() && d < rt::Duration::zero()) return now;
  return sum;
}

Watchdog::Watchdog(WatchdogOptions options)
    : options_(std::move(options)), deadline_(add_or_now(options_.clock->now(), kWatchdogFirstDeadline)) {}

std::shared_ptr<Watchdog> Watchdog::create(WatchdogOptions options) {
  return std::make_shared<Watchdog>(std::move(options));
}

std::expected<std::shared_ptr<Watchdog>, std::error_code> Watchdog::start(WatchdogOptions options) {
  auto state = create(std::move(options));
  const ExitAction action = state->options_.action;
  try {
    std::thread([state, action] {
      rt::set_current_thread_name(kWatchdogThreadName);
      run(state, action);
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code());
  }
  return state;
}

bool Watchdog::arm() {
  {
    std::lock_guard guard(lock_);
    const rt::Instant now = options_.clock->now();
    if (!armed_at_.offer(now)) return false;
    deadline_ = add_or_now(now, budget_);
  }
  wake_.notify_all();
  return true;
}

void Watchdog::run(std::shared_ptr<Watchdog> state, ExitAction action) {
  {
    std::unique_lock guard(state->lock_);
    for (;;) {
      // Recomputed after each wake-up, so a spurious or early one just sleeps again for what is
      // left.
      const rt::Duration left = rt::remaining(state->options_.clock->now(), state->deadline_);
      if (left == rt::Duration::zero()) break;
      ++state->sleeps_;
      if (state->options_.timed_waits) {
        state->wake_.wait_for(guard, left);
      } else {
        state->wake_.wait(guard);
      }
    }
  }
  // Runs with the lock released, so arm() and the accessors do not block behind a flush.
  action(0);
}

rt::Instant Watchdog::deadline() const {
  std::lock_guard guard(lock_);
  return deadline_;
}

bool Watchdog::armed() const {
  std::lock_guard guard(lock_);
  return armed_at_.is_set();
}

// Taking the lock once puts the notify after the loop's wait has begun or before its next check;
// between the two it would be lost.
void Watchdog::wake() {
  { std::lock_guard guard(lock_); }
  wake_.notify_all();
}

std::uint64_t Watchdog::sleeps() const {
  std::lock_guard guard(lock_);
  return sleeps_;
}

}  // namespace desktop_core::app::lifecycle
