#pragma once

// A payload-free wake-up signal with permit semantics: a notify_one that finds nobody waiting stores one permit,
// and the next notified() takes it at once, so a wake-up sent just before the wait is never lost. Permits do not
// add up: many notifies before a wait give one wake-up.

#include <atomic>

#include <boost/asio/awaitable.hpp>

#include "core/rt/wait.hpp"

namespace desktop_core::rt {

// Not copyable or movable: share it through a std::shared_ptr or keep it in its owner. Thread-safe.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes one waiter (the longest waiting); with none waiting, stores the permit.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();

  // Answers ready when notified (or when it took the stored permit), cancelled when the wait is cut. A cut wait
  // consumes nothing: a notify_one that picked this waiter before the cut still answers ready.
  asio::awaitable<WaitStatus> notified();

  // Takes the stored permit without waiting; answers whether there was one.
  bool try_take_permit();

 private:
  detail::WaitList waiters_;
  bool permit_ = false;  // guarded by the wait list's lock
};

}  // namespace desktop_core::rt
