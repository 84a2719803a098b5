#pragma once

// A tree of cancellation tokens. Cancelling a token cancels every token made from it with child(), at any depth;
// cancelling a child leaves its parent alone. Cancellation is one-way and happens once.
//
// To cut an Asio operation (a timer or socket wait) when a token is cancelled, race it against the token with
// rt::cut (core/rt/select.hpp): the operation's cancellation slot is triggered and it completes as aborted.

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/rt/wait.hpp"

namespace desktop_core::rt {

// A shared handle: copies refer to the same token. Thread-safe.
class CancelToken {
 public:
  // A fresh root token, not cancelled.
  CancelToken();

  // A new token that is cancelled when this one is (at once when this one is cancelled already).
  CancelToken child() const;

  // Cancels this token and all its descendants; wakes their waiters and runs their callbacks. Idempotent: a second
  // call does nothing.
  void cancel() const;
  bool is_cancelled() const;

  // Answers ready once the token is cancelled (at once when it is already), cancelled when the wait is cut.
  asio::awaitable<WaitStatus> cancelled() const;

  // A callback registration; the callback does not start after the registration is destroyed or reset (one
  // that is running on another thread at that moment runs to its end).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

    struct Entry;  // the registered callback; internal

   private:
    friend class CancelToken;
    std::shared_ptr<Entry> entry_;
  };

  // Runs `fn` once when the token is cancelled, on the cancelling thread and without the token's lock held; when
  // it is cancelled already, runs it at once on this thread. Keep the registration as long as the callback may
  // run.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // True when both handles refer to the same token.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace desktop_core::rt
