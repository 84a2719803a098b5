#pragma once

// The limits every relay open must pass. One set per bridge set, shared by every transport, so they hold across
// worker restarts: requests of an old and a new transport compete for the same slots and the same rate.

#include <cstdint>
#include <memory>

#include "core/bridge/relay/denial_throttle.hpp"
#include "core/bridge/relay/interval_slot.hpp"
#include "core/bridge/relay/rate_window.hpp"
#include "core/bridge/slot_pool.hpp"

namespace desktop_core::bridge::relay {

inline constexpr std::uint64_t kLiveSessions = 4;
inline constexpr std::uint64_t kLiveChannels = 8;

// Thread-safe: the pools are lock-free, the rate window, the denial throttle and the slot lock themselves.
struct RelayLimits {
  // One slot per relay whose session has not ended (or whose open has not failed).
  const std::shared_ptr<SlotPool> sessions = SlotPool::make(kLiveSessions);
  // One slot per relay channel the worker link has not fully released.
  const std::shared_ptr<SlotPool> channels = SlotPool::make(kLiveChannels);
  // At most 30 admitted opens in any 60 s.
  RateWindow open_rate;
  // At most 3 "relay open denied" lines per reason per 60 s.
  DenialThrottle denial_log;
  // The rejection hook's claim: at most one follow-up per 60 s across every session.
  const std::shared_ptr<IntervalSlot> rejection = std::make_shared<IntervalSlot>();
};

}  // namespace desktop_core::bridge::relay
