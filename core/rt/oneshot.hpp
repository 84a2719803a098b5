#pragma once

// A one-shot channel: one value, sent once. The receiver sees the sender's end (closed) when it is destroyed
// without sending; the sender sees the receiver's end, so work whose answer nobody awaits any more can stop.
//
//   auto [tx, rx] = rt::make_oneshot<int>();
//   tx.send(7);
//   auto got = co_await rx.recv();   // got == 7

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/rt/wait.hpp"

namespace desktop_core::rt {

namespace detail {

template <class T>
struct OneShotState {
  std::mutex lock;  // guards value
  std::optional<T> value;
  std::atomic<bool> sent{false};
  std::atomic<bool> sender_gone{false};
  std::atomic<bool> receiver_gone{false};
  WaitList receiver_waits;  // the receiver waiting for a value or the sender's end
  WaitList sender_waits;    // the sender waiting for the receiver's end
};

}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

// Move-only; owned by the one task that will answer. Thread-safe against its receiver.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { release(); }

  // Sends the value. The first send to a live receiver succeeds; when the receiver is gone (or closed), or on a
  // second send, the value comes back as the error.
  std::expected<void, T> send(T value) {
    {
      std::lock_guard guard(state_->lock);
      if (state_->receiver_gone.load() || state_->sent.load()) return std::unexpected(std::move(value));
      state_->value.emplace(std::move(value));
      state_->sent.store(true);
    }
    state_->receiver_waits.wake_all();
    return {};
  }

  // Whether the receiver was destroyed or closed.
  bool receiver_gone() const { return state_->receiver_gone.load(); }

  // Answers ready once the receiver is destroyed or closed (at once when it is), cancelled when cut.
  asio::awaitable<WaitStatus> receiver_dropped() const {
    auto state = state_;
    std::function<bool()> gone = [state] { return state->receiver_gone.load(); };
    co_return co_await state->sender_waits.wait(std::move(gone));
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    state_->sender_gone.store(true);
    state_->receiver_waits.wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Move-only; owned by the one task that awaits the answer.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { release(); }

  // Waits for the value and takes it. The error is closed (the sender is gone without sending, or the value was
  // taken already) or cancelled (the wait was cut; a value that arrives later stays in the channel).
  asio::awaitable<std::expected<T, WaitStatus>> recv() {
    const WaitStatus status = co_await ready();
    if (status != WaitStatus::ready) co_return std::unexpected(status);
    if (auto value = try_recv()) co_return std::move(*value);
    co_return std::unexpected(WaitStatus::closed);
  }

  // Waits without taking: ready when a value is there, closed when the sender is gone without one, cancelled
  // when cut. For selects, where a losing alternative must not consume anything.
  asio::awaitable<WaitStatus> ready() const {
    auto state = state_;
    std::function<bool()> settled = [state] { return state->sent.load() || state->sender_gone.load(); };
    const WaitStatus status = co_await state->receiver_waits.wait(std::move(settled));
    if (status == WaitStatus::cancelled) co_return status;
    co_return state->sent.load() ? WaitStatus::ready : WaitStatus::closed;
  }

  // Takes the value when it is there; none otherwise (also the second time).
  std::optional<T> try_recv() {
    std::lock_guard guard(state_->lock);
    return std::exchange(state_->value, std::nullopt);
  }

  bool sender_gone() const { return state_->sender_gone.load(); }

  // Refuses any later send (the sender sees the receiver gone); a value sent before stays takeable.
  void close() {
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_gone.store(true);
    }
    state_->sender_waits.wake_all();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard guard(state_->lock);
      state_->receiver_gone.store(true);
    }
    state_->sender_waits.wake_all();
    state_.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// OneShot<T>::Sender, OneShot<T>::Receiver and OneShot<T>::make().
template <class T>
struct OneShot {
  using Sender = OneShotSender<T>;
  using Receiver = OneShotReceiver<T>;
  static std::pair<Sender, Receiver> make() { return make_oneshot<T>(); }
};

}  // namespace desktop_core::rt
