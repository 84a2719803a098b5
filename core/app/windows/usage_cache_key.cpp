/*
 * Copies the record's entry and number plus the caller's stamp into a key, once its state and
 * presence word both pass.
 */
#include "core/app/windows/usage_cache_key.hpp"

namespace desktop_core::app::windows {

std::optional<UsageCacheKey> usage_cache_key(const UsageRecord& record, std::uint32_t entry_state,
                                             std::uint64_t stamp) {
  if (record.state != entry_state || record.presence == 0) return std::nullopt;
  return UsageCacheKey{record.entry, record.number, stamp};
}

}  // namespace desktop_core::app::windows
