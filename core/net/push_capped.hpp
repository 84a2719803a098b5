#pragma once

// Growth of response buffers that must never pass a byte limit.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace desktop_core::net::http {

// Appends bytes to buffer unless that would take its length past limit; a refused append leaves the buffer as it
// was. Growth doubles the capacity (or takes the needed length when larger) but never reserves above limit.
// `Buffer` is a byte vector, or a buffer of the same shape with an append of a span (util::secret::SecretBytes).
template <class Buffer>
[[nodiscard]] bool push_capped(Buffer& buffer, std::span<const std::uint8_t> bytes, std::size_t limit) {
  const std::size_t room = buffer.size() < limit ? limit - buffer.size() : 0;
  if (bytes.size() > room) return false;
  const std::size_t needed = buffer.size() + bytes.size();
  if (needed > buffer.capacity()) {
    const std::size_t doubled = buffer.capacity() > limit / 2 ? limit : buffer.capacity() * 2;
    buffer.reserve(std::min(std::max(doubled, needed), limit));
  }
  if constexpr (requires { buffer.append(bytes); }) {
    buffer.append(bytes);
  } else {
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  return true;
}

}  // namespace desktop_core::net::http
