/*
 * Keeps the instants of recent admissions in a ring and drops the expired ones on each call.
 */
#include "core/bridge/relay/rate_window.hpp"

namespace desktop_core::bridge::relay {

RateWindow::RateWindow(std::uint64_t maximum, rt::Duration window) : window_(window), ring_(maximum) {}

bool RateWindow::admit(rt::Instant now) {
  std::lock_guard guard(lock_);
  while (held_ > 0) {
    const rt::Instant oldest = ring_[oldest_];
    if (now < oldest || now - oldest < window_) break;
    oldest_ = (oldest_ + 1) % ring_.size();
    --held_;
  }
  // Also refuses a maximum of 0 before the modulo below would divide by it.
  if (held_ >= ring_.size()) return false;
  ring_[(oldest_ + held_) % ring_.size()] = now;
  ++held_;
  return true;
}

}  // namespace desktop_core::bridge::relay
