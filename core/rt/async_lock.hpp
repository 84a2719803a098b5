#pragma once

// A lock for tasks with one permit: try_lock takes it without waiting, lock waits for it without blocking a
// thread. Waiters get the permit in the order they came; the permit goes back when the guard goes, on any thread.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/rt/notify.hpp"

namespace desktop_core::rt {

// Not copyable or movable: keep it in its owner. Thread-safe. A guard may outlive the lock object.
class AsyncLock {
 public:
  // Holds the permit; move-only. Destroying it gives the permit to the longest waiter, or back to the lock.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : permit_(std::move(other.permit_)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(std::shared_ptr<Notify> permit) : permit_(std::move(permit)) {}
    std::shared_ptr<Notify> permit_;
  };

  AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // The permit when it is free; none when someone holds it (or a waiter has been handed it).
  std::optional<Guard> try_lock();
  // Waits for the permit; none when the wait was cut (then nothing was taken).
  asio::awaitable<std::optional<Guard>> lock();

 private:
  std::shared_ptr<Notify> permit_;
};

}  // namespace desktop_core::rt
