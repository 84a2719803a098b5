#pragma once

// Growth of response buffers that must never pass a byte limit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace desktop_core::net::http {

// Appends bytes to buffer unless that would take its length past limit; a refused append leaves the buffer as it
// was. Growth doubles the capacity (or takes the needed length when larger) but never reserves above limit.
[[nodiscard]] bool push_capped(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                               std::size_t limit);

}  // namespace desktop_core::net::http
