#pragma once

// The throttle of the relay's denial log: per reason, at most 3 lines in a window of 60 s; the first line of the
// next window reports how many were held back in the one before.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "core/rt/clock.hpp"
#include "core/rt/deadline.hpp"

namespace desktop_core::bridge::relay {

inline constexpr std::uint64_t kDenialsPerWindow = 3;
inline constexpr rt::Duration kDenialWindow = std::chrono::seconds(60);

struct DenialAdmission {
  bool admitted = false;
  std::uint64_t suppressed = 0;  // held back before this admitted line; 0 when refused
  friend bool operator==(const DenialAdmission&, const DenialAdmission&) = default;
};

// One per bridge set, shared by every transport; thread-safe. Entries are kept for good (reasons are few).
class DenialThrottle {
 public:
  explicit DenialThrottle(std::uint64_t per_window = kDenialsPerWindow, rt::Duration window = kDenialWindow)
      : per_window_(per_window), window_(window) {}
  DenialThrottle(const DenialThrottle&) = delete;
  DenialThrottle& operator=(const DenialThrottle&) = delete;

  // Within the reason's window a line is admitted while fewer than the maximum were, else held back (counted,
  // saturating). A first line, one after the window, and one when the clock reads earlier than the window's
  // start open a new window and carry the count held back in the old one. The clock is read under the lock.
  DenialAdmission admit(std::string_view reason, const rt::Clock& clock);

 private:
  struct Entry {
    std::uint64_t admitted = 0;
    std::uint64_t suppressed = 0;
    rt::Instant start;
  };

  const std::uint64_t per_window_;
  const rt::Duration window_;
  std::mutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;  // guarded by lock_
};

}  // namespace desktop_core::bridge::relay
