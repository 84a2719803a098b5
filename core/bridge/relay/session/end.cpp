/*
 * Turns the end of a session into what others see of it: the frame the extension is left with and
 * the words of the close line. The session settles on one SessionEnd, terminal_frame picks the
 * frame for it, and the as_str functions name the outcome for the log. Nothing here keeps state.
 * The switches list each enumerator and have no default, so a compiler can warn when a new one is
 * not handled.
 */
#include "core/bridge/relay/session/end.hpp"

#include "core/bridge/relay/frames.hpp"

namespace desktop_core::bridge::relay::session {

std::string_view as_str(EndReason reason) {
  switch (reason) {
    case EndReason::upstream_closed: return "upstream_closed";
    case EndReason::upstream_error: return "upstream_error";
    case EndReason::unreachable: return "unreachable";
    case EndReason::upgrade_refused: return "upgrade_refused";
    case EndReason::open_deadline: return "open_deadline";
    case EndReason::hard_cap: return "hard_cap";
    case EndReason::downstream_full: return "downstream_full";
    case EndReason::child_close: return "child_close";
    case EndReason::channel_gone: return "channel_gone";
    case EndReason::inbound_overflow: return "inbound_overflow";
    case EndReason::generation_ended: return "generation_ended";
  }
  // Reached only by a value that is none of the enumerators.
  return "generation_ended";
}

// The boundary decides whether a frame follows: 13 gives downstream_full, which still gets an
// error frame, 14 gives channel_gone, which gets none.
EndReason refusal_end(std::uint8_t code) { return code < 14 ? EndReason::downstream_full : EndReason::channel_gone; }

std::optional<json::Value> terminal_frame(const SessionEnd& end) {
  switch (end.reason) {
    case EndReason::upstream_closed:
      return frames::close_frame(end.code, end.close_reason);
    case EndReason::upstream_error:
    case EndReason::upgrade_refused:
    case EndReason::open_deadline:
      return frames::error_frame(false);
    case EndReason::unreachable:
    case EndReason::hard_cap:
    case EndReason::downstream_full:
      return frames::error_frame(true);
    case EndReason::child_close:
    case EndReason::channel_gone:
    case EndReason::inbound_overflow:
    case EndReason::generation_ended:
      break;
  }
  return std::nullopt;
}

std::string_view as_str(Terminal terminal) {
  switch (terminal) {
    case Terminal::sent: return "sent";
    case Terminal::refused: return "refused";
    case Terminal::none: break;
  }
  return "none";
}

std::string_view as_str(Handshake handshake) {
  switch (handshake) {
    case Handshake::done: return "done";
    case Handshake::unanswered: return "unanswered";
    case Handshake::none: break;
  }
  return "none";
}

}  // namespace desktop_core::bridge::relay::session
