#pragma once

// A value published behind a reader-writer lock: readers copy it out under the shared lock. A cell set at most
// once, read without a lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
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

// Set at most once, from any thread: of two setters one wins and the other's value is dropped; a reader sees
// either nothing or the final value, which never changes afterwards. Thread-safe.
template <class T>
class SetOnceCell {
 public:
  SetOnceCell() = default;
  SetOnceCell(const SetOnceCell&) = delete;
  SetOnceCell& operator=(const SetOnceCell&) = delete;

  // Stores `value` and answers true when the cell was empty; otherwise drops it and answers false.
  bool set(T value) {
    std::uint8_t expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kStoring, std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    state_.store(kSet, std::memory_order_release);
    return true;
  }
  // The value once set; null while empty (and while the winning setter is still storing it).
  const T* get() const { return state_.load(std::memory_order_acquire) == kSet ? &*value_ : nullptr; }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kStoring = 1;
  static constexpr std::uint8_t kSet = 2;

  std::atomic<std::uint8_t> state_{kEmpty};
  std::optional<T> value_;  // written once, by the setter that moved state_ from kEmpty
};

}  // namespace desktop_core::util::sync
