#pragma once

// How a relay session ends: one end reason, the frame the extension is left with, and the close line's words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace desktop_core::bridge::relay::session {

enum class EndReason : std::uint8_t {
  upstream_closed = 0,
  upstream_error = 1,
  unreachable = 2,
  upgrade_refused = 3,
  open_deadline = 4,
  hard_cap = 5,
  downstream_full = 6,
  child_close = 7,
  channel_gone = 8,
  inbound_overflow = 9,
  generation_ended = 10,
};

// The name the close line writes as end: "upstream_closed", ...
std::string_view as_str(EndReason reason);

// One end of a session; only upstream_closed carries the socket's close code and reason.
struct SessionEnd {
  EndReason reason = EndReason::generation_ended;
  std::uint16_t code = 0;
  std::string close_reason;

  static SessionEnd of(EndReason reason) { return {reason, 0, {}}; }
  static SessionEnd closed(std::uint16_t code, std::string reason = {}) {
    return {EndReason::upstream_closed, code, std::move(reason)};
  }
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

// The end a refused frame to the extension gives: downstream_full below 14, channel_gone from 14.
EndReason refusal_end(std::uint8_t code);

// The frame the extension is left with: the close frame for upstream_closed, the error frame for the socket's and
// the dial's failures (network_deepgram where the network or the extension's pace was at fault), none where the
// extension or a stop ended the session.
std::optional<json::Value> terminal_frame(const SessionEnd& end);

// What came of the terminal frame and of the socket's close, as the close line writes them.
enum class Terminal : std::uint8_t { none, sent, refused };
enum class Handshake : std::uint8_t { none, done, unanswered };
std::string_view as_str(Terminal terminal);
std::string_view as_str(Handshake handshake);

}  // namespace desktop_core::bridge::relay::session
