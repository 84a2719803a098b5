/*
 * Appends bytes to a response buffer under a byte limit, refusing the whole piece when it does not
 * fit.
 */
#include "core/net/push_capped.hpp"

#include <algorithm>

namespace desktop_core::net::http {

bool push_capped(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes, std::size_t limit) {
  const std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
  if (bytes.size() > room) return false;
  const std::size_t needed = buffer.size() + bytes.size();
  if (needed > buffer.capacity()) {
    // Comparing with half the limit keeps the doubling in range: limit 100 turns capacity 40 into
    // 80.
    const std::size_t doubled = buffer.capacity() > limit / 2 ? limit : buffer.capacity() * 2;
    buffer.reserve(std::min(std::max(doubled, needed), limit));
  }
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  return true;
}

}  // namespace desktop_core::net::http
