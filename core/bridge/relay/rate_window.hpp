#pragma once

// A sliding rate window: at most a maximum of admissions within any window of time. The relay admits at most 30
// opens per 60 s with it.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::relay {

inline constexpr std::uint64_t kOpenRateMaximum = 30;
inline constexpr rt::Duration kOpenRateWindow = std::chrono::seconds(60);

// Thread-safe; the instants live in a ring made with room for the maximum.
class RateWindow {
 public:
  explicit RateWindow(std::uint64_t maximum = kOpenRateMaximum, rt::Duration window = kOpenRateWindow);
  RateWindow(const RateWindow&) = delete;
  RateWindow& operator=(const RateWindow&) = delete;

  // Forgets the admissions that are at least the window old (stopping at one later than `now`, so a clock that
  // reads earlier keeps them), then admits and records `now` while fewer than the maximum remain. A refusal is
  // not recorded.
  bool admit(rt::Instant now);

 private:
  const rt::Duration window_;
  std::mutex lock_;
  std::vector<rt::Instant> ring_;  // guarded by lock_; its size is the maximum
  std::size_t oldest_ = 0;         // guarded by lock_
  std::size_t held_ = 0;           // guarded by lock_
};

}  // namespace desktop_core::bridge::relay
