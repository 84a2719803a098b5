#pragma once

// The payload of the I/O error with which the fixed-capacity buffer for secret-bearing bridge frames refuses a
// write past its capacity.

#include <cstdint>
#include <string_view>

namespace desktop_core::bridge::secret_buffer {

enum class SecretBufferError : std::uint8_t { capacity_exceeded };

constexpr std::string_view display(SecretBufferError) { return "secret buffer capacity exceeded"; }

}  // namespace desktop_core::bridge::secret_buffer
