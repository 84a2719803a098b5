#include "core/rt/clock.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop_core::rt {

Clock::Clock() {
  static std::atomic<std::uint64_t> next{1};
  identity_ = next.fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<WaitStatus> Clock::sleep_for(Duration d) { return sleep_until(saturating_add(now(), d)); }

namespace {

class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<WaitStatus> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? WaitStatus::cancelled : WaitStatus::ready;
  }
};

}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SteadyClock>();
  return clock;
}

struct VirtualClock::State {
  mutable std::mutex lock;  // guards now and instants
  Instant now;
  std::multiset<Instant> instants;  // one entry per sleeper not yet woken
  detail::WaitList sleepers;

  Instant read() const {
    std::lock_guard guard(lock);
    return now;
  }
};

VirtualClock::VirtualClock(Instant start) : state_(std::make_shared<State>()) { state_->now = start; }

VirtualClock::~VirtualClock() = default;

Instant VirtualClock::now() const { return state_->read(); }

asio::awaitable<WaitStatus> VirtualClock::sleep_until(Instant deadline) {
  auto state = state_;
  {
    std::lock_guard guard(state->lock);
    if (deadline <= state->now) co_return WaitStatus::ready;
    state->instants.insert(deadline);
  }
  // Called under the wait list's lock; the entry leaves the set exactly when the sleeper is woken.
  std::function<bool()> reached = [state, deadline] {
    std::lock_guard guard(state->lock);
    if (state->now < deadline) return false;
    if (auto it = state->instants.find(deadline); it != state->instants.end()) state->instants.erase(it);
    return true;
  };
  const WaitStatus status = co_await state->sleepers.wait(std::move(reached));
  if (status == WaitStatus::cancelled) {
    std::lock_guard guard(state->lock);
    if (auto it = state->instants.find(deadline); it != state->instants.end()) state->instants.erase(it);
  }
  co_return status;
}

void VirtualClock::advance(Duration d) { advance_to(saturating_add(now(), d)); }

void VirtualClock::advance_to(Instant to) {
  // Step through the sleepers' instants in order so that their wake-ups are posted in that order. A sleeper that
  // is still on its way into the wait list finds its instant passed by itself.
  for (;;) {
    bool last = false;
    {
      std::lock_guard guard(state_->lock);
      if (to <= state_->now) return;
      auto next = state_->instants.upper_bound(state_->now);
      if (next == state_->instants.end() || *next >= to) {
        state_->now = to;
        last = true;
      } else {
        state_->now = *next;
      }
    }
    state_->sleepers.wake_all();
    if (last) return;
  }
}

std::optional<Instant> VirtualClock::next_wake() const {
  std::lock_guard guard(state_->lock);
  if (state_->instants.empty()) return std::nullopt;
  return *state_->instants.begin();
}

std::size_t VirtualClock::sleepers() const { return state_->sleepers.waiting(); }

}  // namespace desktop_core::rt
