#pragma once

// The relay session's handling steps: an item of the extension before the socket is open, a message of the
// socket, a failed dial, and their warning lines. Each answers the session's end, or none to go on.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/bridge/relay/session.hpp"
#include "core/bridge/relay/session/end.hpp"
#include "core/bridge/relay/ws/dial_error.hpp"
#include "core/bridge/relay/ws/socket.hpp"
#include "core/ipc/reader.hpp"
#include "core/json/value.hpp"

namespace desktop_core::bridge::relay::session {

inline constexpr std::uint64_t kOpenTimeoutMs = 10000;

// One take from the relay channel's inbound queue.
struct ChildItem {
  enum class Kind : std::uint8_t { message, data, overflow, gone };
  Kind kind = Kind::gone;
  json::Value message;  // message only
  std::string data;     // data only
};

// The item a take answers, none while the queue is empty and open: cut is the overflow, ended and later the
// channel gone.
std::optional<ChildItem> child_item_of(ipc::reader::ChannelInbox::Pop pop);

// What the session counts of the extension's frames.
struct ChildCounts {
  std::uint64_t frames_before_open = 0;
  std::uint64_t bytes_before_open = 0;
  std::uint64_t ignored_child_frames = 0;
};

// Builds `value` into a message frame for the extension and queues it: none when queued, else the end its refusal
// gives (a frame that cannot be built counts as refused with its builder's code).
std::optional<SessionEnd> send_message(const SessionLink& link, const json::Value& value);

// A control message of the extension: child_close for an object whose "t" is the string "close"; any other value
// is counted as ignored.
std::optional<SessionEnd> on_child_message(const json::Value& message, ChildCounts& counts);

// An item before the socket is open: a data frame is dropped and counted (the first with WARN "relay frame before
// open dropped"), overflow ends inbound_overflow, the channel's end channel_gone.
std::optional<SessionEnd> on_child_frame_before_open(const SessionLink& link, ChildCounts& counts, ChildItem item);

// A message of the socket: text (classified) and binary go on to the extension; a close, the end or a dropped
// connection end upstream_closed; a reported failure or a refused text ends upstream_error after WARN "relay ws
// error"; a frame the extension's channel refuses ends by its refusal code.
std::optional<SessionEnd> on_upstream_message(const SessionLink& link, ws::RelayMessage message);

// A failed dial as its end, after its line; `rejected` runs once after the line of a 401 or 403.
SessionEnd on_dial_failure(const SessionLink& link, const ws::DialError& error, const std::function<void()>& rejected);

// WARN "relay ws error" with code "network_deepgram" when `network`, else "relay_unavailable".
void log_ws_error(const SessionLink& link, bool network);
// WARN "relay open timeout" with code "relay_unavailable" and timeout_ms 10000.
void log_open_timeout(const SessionLink& link);

}  // namespace desktop_core::bridge::relay::session
