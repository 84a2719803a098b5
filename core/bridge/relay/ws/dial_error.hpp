#pragma once

// The failure of one relay dial, one kind per cause; the lookup, TCP and TLS errors behind a kind stay behind.

#include <cstdint>
#include <string_view>

namespace desktop_core::bridge::relay::ws {

enum class DialKind : std::uint8_t {
  upgrade_status = 0,   // the upgrade was answered with another status than 101 (carried)
  network = 1,          // no address, no TCP connection, or TLS failed (an unknown authority, a name mismatch)
  handshake = 2,        // any other fault of the upgrade, its answer over the budget included
  timed_out = 3,        // the deadline passed first
  cancelled = 4,        // the cancellation signal fired first
  invalid_request = 5,  // the request failed the dialer's checks; nothing was sent
};

struct DialError {
  DialKind kind = DialKind::network;
  std::uint16_t status = 0;  // upgrade_status only
  std::string_view detail{};  // the fixed text of a failure that has one (kOverBudget)

  friend bool operator==(const DialError&, const DialError&) = default;
};

}  // namespace desktop_core::bridge::relay::ws
