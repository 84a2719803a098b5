#pragma once

// The slot of the relay's rejection hook: at most one claim per interval, shared by every relay session.

#include <chrono>
#include <mutex>
#include <optional>

#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::relay {

inline constexpr rt::Duration kRejectionInterval = std::chrono::seconds(60);

// Thread-safe; the interval is fixed when the slot is built.
class IntervalSlot {
 public:
  explicit IntervalSlot(rt::Duration interval = kRejectionInterval) : interval_(interval) {}
  IntervalSlot(const IntervalSlot&) = delete;
  IntervalSlot& operator=(const IntervalSlot&) = delete;

  // Stores `now` as the last claim and answers true when no claim was stored or at least the interval has passed
  // since it; an instant earlier than the stored one answers false and keeps it.
  bool try_claim(rt::Instant now) {
    std::lock_guard lock(mutex_);
    if (last_ && (now < *last_ || now - *last_ < interval_)) return false;
    last_ = now;
    return true;
  }

 private:
  std::mutex mutex_;
  std::optional<rt::Instant> last_;  // guarded by mutex_
  const rt::Duration interval_;
};

}  // namespace desktop_core::bridge::relay
