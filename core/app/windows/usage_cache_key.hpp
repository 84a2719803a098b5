#pragma once

// The cache key of the dashboard's speech-usage fetch, the identity the usage belongs to: a text and two counters.
// A cached answer is reused only for an equal key (and while it is young, which the cache judges by its own
// instant); a key with a greater counter is newer.

#include <cstdint>
#include <optional>
#include <string>

namespace desktop_core::app::windows {

// The shared record the fetch reads, as far as the key needs it.
struct UsageRecord {
  std::uint32_t state = 0;     // one value marks the state that carries an entry
  std::uint32_t presence = 0;  // the entry's presence word
  std::string entry;
  std::uint64_t number = 0;
};

struct UsageCacheKey {
  std::string entry;
  std::uint64_t number = 0;
  std::uint64_t stamp = 0;
  friend bool operator==(const UsageCacheKey&, const UsageCacheKey&) = default;
  // True when either counter is greater than the other key's.
  bool newer_than(const UsageCacheKey& other) const { return number > other.number || stamp > other.stamp; }
};

// {entry, number, stamp} when the record is in `entry_state` and its presence word is not 0; else none. Takes
// no lock of its own: the caller holds whatever guards the record.
std::optional<UsageCacheKey> usage_cache_key(const UsageRecord& record, std::uint32_t entry_state,
                                             std::uint64_t stamp);

}  // namespace desktop_core::app::windows
