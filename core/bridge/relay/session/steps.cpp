/*
 * Turns what arrives from either side of a relay session into a SessionEnd that finishes it, or
 * none to carry on; a failed dial always gives an end. Everything bound for the extension, whether
 * text, binary or a wrapped control message, passes through forward, which hands the built frame
 * to the link's send_data and maps a refusal to an end. A take from the inbound queue becomes a
 * ChildItem in child_item_of, the form on_child_frame_before_open handles until the socket is
 * open. Nothing is kept here between calls: the running counts live in the caller's ChildCounts.
 */
#include "core/bridge/relay/session/steps.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "core/bridge/relay/frames.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"

namespace desktop_core::bridge::relay::session {

namespace {

constexpr std::uint8_t kDataKind = 2;
// The refusal of a frame that could not be built and gave no code of its own.
constexpr std::uint8_t kUnbuilt = 11;

std::string_view direction_of(const SessionLink& link) { return ipc::wire::as_str(link.direction); }

// Queues one built frame for the extension; the end a refusal gives, or none when it was queued.
std::optional<SessionEnd> forward(const SessionLink& link,
                                  std::expected<std::string, ipc::lifecycle::DeathReason> frame) {
  // Build errors and send codes are both narrowed to a byte for refusal_end, so the numeric values
  // of either enum decide which end is reported.
  if (!frame) return SessionEnd::of(refusal_end(static_cast<std::uint8_t>(frame.error())));
  // An unset sender is answered as a refusal with code 11 instead of being called.
  if (!link.send_data) return SessionEnd::of(refusal_end(kUnbuilt));
  const ipc::writer::SendCode code = link.send_data(link.channel, std::move(*frame));
  // There is no retry: a code other than queued ends the session.
  if (code == ipc::writer::SendCode::queued) return std::nullopt;
  return SessionEnd::of(refusal_end(static_cast<std::uint8_t>(code)));
}

std::optional<SessionEnd> forward_data(const SessionLink& link, std::string_view bytes) {
  return forward(link, ipc::frame::encode_frame(link.channel, kDataKind, bytes));
}

}  // namespace

std::optional<SessionEnd> send_message(const SessionLink& link, const json::Value& value) {
  return forward(link, ipc::frame::encode_message(link.channel, value));
}

// The pop is taken by value so that its message or data can be moved into the result rather than
// copied.
std::optional<ChildItem> child_item_of(ipc::reader::ChannelInbox::Pop pop) {
  using PopKind = ipc::reader::ChannelInbox::PopKind;
  switch (pop.kind) {
    case PopKind::empty:
      return std::nullopt;
    case PopKind::cut:
      return ChildItem{ChildItem::Kind::overflow, {}, {}};
    case PopKind::ended:
    case PopKind::finished:
      return ChildItem{ChildItem::Kind::gone, {}, {}};
    case PopKind::item:
      break;
  }
  // A pop marked as an item but holding none reads like an empty queue, so the optional is not
  // dereferenced unset.
  if (!pop.item) return std::nullopt;
  ipc::reader::ChannelItem& item = *pop.item;
  if (item.kind == ipc::reader::ChannelItem::Kind::data) return ChildItem{ChildItem::Kind::data, {}, std::move(item.data)};
  return ChildItem{ChildItem::Kind::message, std::move(item.message), {}};
}

std::optional<SessionEnd> on_child_message(const json::Value& message, ChildCounts& counts) {
  const json::Value* t = message.find("t");
  const std::string* text = t ? t->if_string() : nullptr;
  // The match is exact: {"t":"close"} ends the session, while {"t":"Close"}, a missing "t" or a
  // "t" that is no string only raises the counter.
  if (text && *text == "close") return SessionEnd::of(EndReason::child_close);
  ++counts.ignored_child_frames;
  return std::nullopt;
}

std::optional<SessionEnd> on_child_frame_before_open(const SessionLink& link, ChildCounts& counts, ChildItem item) {
  switch (item.kind) {
    case ChildItem::Kind::message:
      return on_child_message(item.message, counts);
    case ChildItem::Kind::overflow:
      return SessionEnd::of(EndReason::inbound_overflow);
    case ChildItem::Kind::gone:
      return SessionEnd::of(EndReason::channel_gone);
    case ChildItem::Kind::data:
      break;
  }
  // Tested before the increment below, so only the first drop is logged: three early frames of 100
  // bytes give one warning, frames_before_open 3 and bytes_before_open 300.
  if (counts.frames_before_open == 0) {
    VQ_WARN(kLogTarget, "relay frame before open dropped", {"correlation_id", link.correlation_id},
            {"direction", direction_of(link)}, {"code", "protocol"});
  }
  ++counts.frames_before_open;
  counts.bytes_before_open += item.data.size();
  return std::nullopt;
}

std::optional<SessionEnd> on_upstream_message(const SessionLink& link, ws::RelayMessage message) {
  using M = ws::RelayMessage;
  // The message is owned by this call and visited by mutable reference, which lets the close
  // reason be moved out below.
  return std::visit(
      [&](auto& m) -> std::optional<SessionEnd> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Text>) {
          // Control text goes on in its wrapped form as a message frame, data text as its original
          // bytes in a data frame. Text over the budget leaves the switch and ends the session.
          frames::Classified classified = frames::classify_text(m.bytes, frames::kControlBudget);
          switch (classified.kind) {
            case frames::TextClass::control:
              return send_message(link, classified.wrapped);
            case frames::TextClass::data:
              return forward_data(link, m.bytes);
            case frames::TextClass::over_budget:
              break;
          }
          log_ws_error(link, false);
          return SessionEnd::of(EndReason::upstream_error);
        } else if constexpr (std::is_same_v<T, M::Binary>) {
          // The view borrows the message's buffer, but the frame built from it is a string of its
          // own. Binary leaves with the same frame kind as data text, so the kind does not tell
          // the extension which of the two it was.
          return forward_data(link, std::string_view(reinterpret_cast<const char*>(m.bytes.data()), m.bytes.size()));
        } else if constexpr (std::is_same_v<T, M::Close>) {
          // A close may carry no frame, and so no code or reason; it must be answered before the
          // frame is read below.
          if (!m.frame) return SessionEnd::closed(ws::close_code::no_status);
          return SessionEnd::closed(m.frame->code, std::move(m.frame->reason));
        } else if constexpr (std::is_same_v<T, M::End>) {
          // An end without a close message counts as abnormal, the same as a reset connection.
          return SessionEnd::closed(ws::close_code::abnormal);
        } else {
          // A dropped connection is a close without a handshake; the other failures are the socket's faults.
          if (m.failure == ws::SocketFailure::reset) return SessionEnd::closed(ws::close_code::abnormal);
          log_ws_error(link, false);
          return SessionEnd::of(EndReason::upstream_error);
        }
      },
      message.value);
}

SessionEnd on_dial_failure(const SessionLink& link, const ws::DialError& error, const std::function<void()>& rejected) {
  switch (error.kind) {
    case ws::DialKind::upgrade_status:
      VQ_WARN(kLogTarget, "relay ws unexpected-response", {"correlation_id", link.correlation_id},
              {"direction", direction_of(link)}, {"status", error.status}, {"code", "relay_unavailable"});
      // Only 401 and 403 run the callback, and only when it is set. A 404 or 500 gives the same
      // end without it.
      if ((error.status == 401 || error.status == 403) && rejected) rejected();
      return SessionEnd::of(EndReason::upgrade_refused);
    case ws::DialKind::network:
      log_ws_error(link, true);
      return SessionEnd::of(EndReason::unreachable);
    case ws::DialKind::timed_out:
      log_open_timeout(link);
      return SessionEnd::of(EndReason::open_deadline);
    // The one dial kind that ends without a warning line.
    case ws::DialKind::cancelled:
      return SessionEnd::of(EndReason::generation_ended);
    // Both kinds leave the switch for the general error after it.
    case ws::DialKind::handshake:
    case ws::DialKind::invalid_request:
      break;
  }
  log_ws_error(link, false);
  return SessionEnd::of(EndReason::upstream_error);
}

void log_ws_error(const SessionLink& link, bool network) {
  VQ_WARN(kLogTarget, "relay ws error", {"correlation_id", link.correlation_id}, {"direction", direction_of(link)},
          {"code", network ? "network_deepgram" : "relay_unavailable"});
}

void log_open_timeout(const SessionLink& link) {
  VQ_WARN(kLogTarget, "relay open timeout", {"correlation_id", link.correlation_id},
          {"direction", direction_of(link)}, {"code", "relay_unavailable"}, {"timeout_ms", kOpenTimeoutMs});
}

}  // namespace desktop_core::bridge::relay::session
