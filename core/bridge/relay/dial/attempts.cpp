/*
 * Chooses the addresses connect_staggered tries and alternates their families, so one unreachable
 * family cannot take every early attempt.
 */
#include "core/bridge/relay/dial/attempts.hpp"

namespace desktop_core::bridge::relay::dial {

std::vector<Address> attempt_order(const std::vector<Address>& resolved) {
  std::vector<Address> v4;
  std::vector<Address> v6;
  for (const Address& address : resolved) {
    // One full list is not enough to stop, as the other family may come later.
    if (v4.size() >= kPerFamily && v6.size() >= kPerFamily) break;
    auto& list = address.family == Family::v4 ? v4 : v6;
    if (list.size() < kPerFamily) list.push_back(address);
  }
  if (resolved.empty()) return {};
  const bool v6_first = resolved.front().family == Family::v6;
  const auto& primary = v6_first ? v6 : v4;
  const auto& secondary = v6_first ? v4 : v6;
  std::vector<Address> order;
  // With v6 answers a, b and v4 answer c, a first gives a, c, b.
  for (std::size_t i = 0; order.size() < kAttemptsInAll && (i < primary.size() || i < secondary.size()); ++i) {
    if (i < primary.size()) order.push_back(primary[i]);
    if (order.size() < kAttemptsInAll && i < secondary.size()) order.push_back(secondary[i]);
  }
  return order;
}

}  // namespace desktop_core::bridge::relay::dial
