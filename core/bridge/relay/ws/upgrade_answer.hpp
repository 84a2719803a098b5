#pragma once

// The check of the upgrade's answer once its head has been read under the budget: status 101, Upgrade
// "websocket", Connection "Upgrade" and the Sec-WebSocket-Accept of the request's key (RFC 6455 section 4.1).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/bridge/relay/ws/dial_error.hpp"

namespace desktop_core::bridge::relay::ws {

// The Sec-WebSocket-Accept that answers `key` (RFC 6455 section 4.2.2).
std::string accept_for(std::string_view key);

// `answer`: the bytes read, from the first (leading CR and LF included) to the head's empty line and possibly
// beyond; `key`: the request's Sec-WebSocket-Key; `budget`: the answer budget the head was read under. Answers
// how many bytes of `answer` the leading line ends and the head take (the rest are the first frames'), or
// upgrade_status with another status, or handshake for any other fault.
std::expected<std::size_t, DialError> check_upgrade_answer(std::span<const std::uint8_t> answer, std::string_view key,
                                                           std::uint64_t budget);

}  // namespace desktop_core::bridge::relay::ws
