#pragma once

// Outcomes shared by the runtime's waits and tasks, and the wait list that the channel types are built on.
//
// A trap of g++ 12 for every coroutine: an object made by aggregate initialisation as a temporary in the same full
// expression as a co_await has its members destroyed twice, when a member has a destructor (a shared_ptr, a
// string, a vector, a token). Both `Bounds{token, n}` and `Bounds(token, n)` count, passed by value or bound to a
// reference, as do a lambda that captures such a value by copy or init-capture (its closure is an aggregate) and
// an aggregate default argument of the awaited call (it is made in the caller's expression).
// Safe beside a co_await: a temporary of a class with a constructor, a copy of a named local into a by-value
// parameter, an aggregate returned by a function, a lambda capturing by reference or only pointers and numbers.
// Build the aggregate or the lambda as a named local and move it in:
//   auto job = [state] { return state->read(); };          // not inside the co_await
//   auto value = co_await rt::spawn_blocking(pool, std::move(job));
// No warning flag catches it; scripts/coawait-temporaries lists the statements to check, and
// tests/core/rt/await_temporaries_test.cpp shows the forms.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace desktop_core::rt {

namespace asio = boost::asio;

// How a wait of the runtime's primitives ended. A wait never throws for these: a cut wait answers cancelled and
// the awaiting coroutine takes its own cancellation path.
enum class WaitStatus {
  ready,      // what was awaited happened
  closed,     // the other side is gone, so it never will
  cancelled,  // the wait itself was cut (its coroutine was aborted, or it lost a select)
};

// Why a task or a blocking job gave no value.
enum class TaskEnd {
  panicked,   // an exception escaped it
  cancelled,  // it was aborted, cut at an await, or dropped at a runtime shutdown before it finished
};

// "ready", "closed", "cancelled".
std::string_view display(WaitStatus status);
// "task panicked", "task was cancelled".
std::string_view display(TaskEnd end);

namespace detail {

// A list of suspended coroutines waiting for some condition of an owner's state. Thread-safe. The owner changes its
// state first (under its own lock or atomically) and then calls wake_all/wake_one, so a waiter that checked the
// condition before the change is already on the list: no wake-up is lost.
//
// A waiter resumes on its own executor, never inside wake_*. A waiter whose coroutine is aborted leaves the list
// at once. Waiters still pending when their io_context is destroyed are dropped with it.
class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Suspends until `ready()` answers true: ready() is called under the list's lock before suspending and again at
  // each wake-up (it must not call into this list). Answers ready or cancelled.
  asio::awaitable<WaitStatus> wait(std::function<bool()> ready);

  // Resumes every waiter whose condition now holds (checked under the lock); the others keep waiting.
  void wake_all();
  // Resumes the longest-waiting waiter whatever its condition; when nobody waits, calls `otherwise` under the
  // same lock, so that a waiter cannot slip in between.
  void wake_one_or(const std::function<void()>& otherwise);
  // Resumes every waiter whatever its condition.
  void release_all();
  // Runs `fn` under the list's lock (for state that the conditions read).
  void with_lock(const std::function<void()>& fn);

  // Number of suspended waiters (for tests and diagnostics).
  std::size_t waiting() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace detail
}  // namespace desktop_core::rt
