#pragma once

// A watch channel: one current value with a version that counts its changes. Senders publish, receivers read the
// latest value and await changes; intermediate values may be skipped, the latest is never missed. When every
// sender is gone the receivers' waits end with closed.
//
//   auto [tx, rx] = rt::make_watch<int>(0);
//   tx.send(1);
//   co_await rx.changed();   // ready: rx.get() == 1

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/wait.hpp"

namespace desktop_core::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  mutable std::shared_mutex lock;  // guards value; version is written under it
  T value;
  std::atomic<std::uint64_t> version{0};
  std::atomic<std::size_t> senders{0};
  std::atomic<std::size_t> receivers{0};
  WaitList changes;          // receivers waiting for a newer version or for the senders' end
  WaitList receivers_gone;   // senders waiting until no receiver is left
};

}  // namespace detail

// The publishing side. Copies share the channel; the receivers see "sender gone" when the last copy is destroyed.
// Thread-safe; the value lock is never held while waking waiters.
template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& other) : state_(other.state_) { acquire(); }
  WatchSender(WatchSender&& other) noexcept : state_(std::move(other.state_)) {}
  WatchSender& operator=(WatchSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Replaces the value and bumps the version, also when nobody receives.
  void send(T value) {
    {
      std::unique_lock guard(state_->lock);
      state_->value = std::move(value);
      state_->version.fetch_add(1, std::memory_order_release);
    }
    state_->changes.wake_all();
  }

  // Publishes only a change: equal values leave the version alone. Answers whether it published.
  bool send_if_changed(T value) {
    {
      std::unique_lock guard(state_->lock);
      if (state_->value == value) return false;
      state_->value = std::move(value);
      state_->version.fetch_add(1, std::memory_order_release);
    }
    state_->changes.wake_all();
    return true;
  }

  // Lets `modify(T&)` edit the value in place under the lock; it answers whether it changed anything, and only
  // then is the change published. It must not touch this channel.
  template <class F>
  bool send_if_modified(F&& modify) {
    {
      std::unique_lock guard(state_->lock);
      if (!std::forward<F>(modify)(state_->value)) return false;
      state_->version.fetch_add(1, std::memory_order_release);
    }
    state_->changes.wake_all();
    return true;
  }

  // A copy of the current value.
  T get() const {
    std::shared_lock guard(state_->lock);
    return state_->value;
  }
  // Calls `fn(const T&)` under the read lock and answers its result; `fn` must be short and not touch the channel.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock guard(state_->lock);
    return std::forward<F>(fn)(std::as_const(state_->value));
  }

  std::uint64_t version() const { return state_->version.load(std::memory_order_acquire); }

  // A new receiver that has seen the current version. Works also after every receiver was dropped.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }
  std::size_t receiver_count() const { return state_->receivers.load(); }

  // Answers ready once no receiver is left (at once when none is), cancelled when the wait is cut.
  asio::awaitable<WaitStatus> closed() const {
    auto state = state_;
    std::function<bool()> none_left = [state] { return state->receivers.load() == 0; };
    co_return co_await state->receivers_gone.wait(std::move(none_left));
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) { acquire(); }
  void acquire() { state_->senders.fetch_add(1); }
  void release() {
    if (state_ && state_->senders.fetch_sub(1) == 1) state_->changes.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;  // null only when moved from
};

// The reading side. Each receiver remembers the version it has seen; copies start with the same. Thread-safe
// for the channel, but one receiver object is used by one task at a time.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) { acquire(); }
  WatchReceiver(WatchReceiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
  WatchReceiver& operator=(WatchReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~WatchReceiver() { release(); }

  // A copy of the current value; does not mark it seen.
  T get() const {
    std::shared_lock guard(state_->lock);
    return state_->value;
  }
  // A copy of the current value, marked seen.
  T get_and_mark_seen() {
    std::shared_lock guard(state_->lock);
    seen_ = state_->version.load(std::memory_order_acquire);
    return state_->value;
  }
  // Calls `fn(const T&)` under the read lock and answers its result; does not mark the value seen.
  template <class F>
  decltype(auto) read(F&& fn) const {
    std::shared_lock guard(state_->lock);
    return std::forward<F>(fn)(std::as_const(state_->value));
  }

  // Whether a version newer than the seen one was published.
  bool has_changed() const { return state_->version.load(std::memory_order_acquire) != seen_; }
  void mark_seen() { seen_ = state_->version.load(std::memory_order_acquire); }
  // The channel's current version and the one this receiver has seen.
  std::uint64_t version() const { return state_->version.load(std::memory_order_acquire); }
  std::uint64_t seen_version() const { return seen_; }
  bool sender_gone() const { return state_->senders.load() == 0; }

  // Answers ready when a version newer than the seen one exists (at once when it does already) and marks it
  // seen; closed when every sender is gone and nothing unseen is left; cancelled when the wait is cut.
  asio::awaitable<WaitStatus> changed() {
    auto state = state_;
    const std::uint64_t seen = seen_;
    std::function<bool()> moved_on = [state, seen] {
      return state->version.load(std::memory_order_acquire) != seen || state->senders.load() == 0;
    };
    const WaitStatus status = co_await state->changes.wait(std::move(moved_on));
    if (status == WaitStatus::cancelled) co_return status;
    const std::uint64_t now = state->version.load(std::memory_order_acquire);
    if (now == seen) co_return WaitStatus::closed;
    seen_ = now;
    co_return WaitStatus::ready;
  }

  // Answers ready as soon as `pred(const T&)` holds for the current value (checked at once, then at each change;
  // the value it held for is marked seen), closed when every sender is gone first, cancelled when cut. `pred`
  // runs under the read lock.
  template <class Pred>
  asio::awaitable<WaitStatus> wait_for(Pred pred) {
    for (;;) {
      {
        std::shared_lock guard(state_->lock);
        seen_ = state_->version.load(std::memory_order_acquire);
        if (pred(std::as_const(state_->value))) co_return WaitStatus::ready;
      }
      const WaitStatus status = co_await changed();
      if (status != WaitStatus::ready) co_return status;
    }
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), seen_(state_->version.load(std::memory_order_acquire)) {
    acquire();
  }
  void acquire() { state_->receivers.fetch_add(1); }
  void release() {
    if (state_ && state_->receivers.fetch_sub(1) == 1) state_->receivers_gone.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;  // null only when moved from
  std::uint64_t seen_ = 0;
};

// A new channel holding `initial` (version 0, seen by the receiver).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

// Watch<T>::Sender, Watch<T>::Receiver and Watch<T>::make(initial), for code that prefers one name.
template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
  static std::pair<Sender, Receiver> make(T initial) { return make_watch<T>(std::move(initial)); }
};

}  // namespace desktop_core::rt
