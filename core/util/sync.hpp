#pragma once

// A value published behind a reader-writer lock: readers copy it out under the shared lock.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace desktop_core::util::sync {

// Thread-safe. T must be copyable; a copy is taken under the shared lock and nothing else runs under it.
template <class T>
class RwLocked {
 public:
  RwLocked() = default;
  explicit RwLocked(T value) : value_(std::move(value)) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  // Replaces the value; the old one is released after the lock.
  void publish(T value) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, value);
    }
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// Takes the shared lock, copies the value out and releases the lock.
template <class T>
T read_locked_value(const RwLocked<T>& published) {
  return published.read();
}

// The same for a value guarded by a lock of the caller's own.
template <class T>
T read_locked_value(std::shared_mutex& mutex, const T& value) {
  std::shared_lock lock(mutex);
  return value;
}

}  // namespace desktop_core::util::sync
