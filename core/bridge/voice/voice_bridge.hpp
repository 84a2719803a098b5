#pragma once

// The voice bridge: the extension's voice-ticket-request, voice-catalog-request and voice-preview-request, each
// answered once after one call to the API host whose answer is checked first. Built once by the bridge set and
// attached to every new worker transport; each transport gets its own limits (6 requests in flight, one pending
// id per kind). Log target desktop_core::bridge::voice.
//
//   VoiceBridge bridge(shared);
//   bridge.attach(link, transport);   // after the tts bridge, before the relay

#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/bridges/attached_transports.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/intake/reply_slot.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/bridge/voice/call.hpp"
#include "core/ipc/transport.hpp"
#include "core/json/value.hpp"

namespace desktop_core::bridge::voice {

inline constexpr std::uint64_t kMaxInFlight = 6;
inline constexpr rt::Duration kRequestAllowance = std::chrono::seconds(8);

// The only way a voice request answers: the first answer wins, a slot dropped unanswered answers "network".
using VoiceReplySlot = intake::ReplySlot;

// One per attached transport, shared by its three route handlers and the tasks they spawn.
struct VoiceAttachment {
  std::shared_ptr<const VoiceShared> shared;
  std::shared_ptr<const bridges::TransportLink> link;
  std::weak_ptr<ipc::transport::Transport> transport;
  std::shared_ptr<SlotPool> in_flight = SlotPool::make(kMaxInFlight);
  PendingRequests pending;  // keyed by kind and id
};

// Thread-safe; lives as long as the bridge set.
class VoiceBridge {
 public:
  explicit VoiceBridge(std::shared_ptr<const VoiceShared> shared) : shared_(std::move(shared)) {}
  VoiceBridge(const VoiceBridge&) = delete;
  VoiceBridge& operator=(const VoiceBridge&) = delete;

  // Registers the three routes on the transport's dispatcher; a second attach of one transport is a WARN and
  // changes nothing.
  void attach(const std::shared_ptr<const bridges::TransportLink>& link,
              const std::shared_ptr<ipc::transport::Transport>& transport);

  // A route's handler, on the IPC reader's dispatch: takes the request in or drops it (a WARN, no answer), and
  // spawns its task as a link task. Never waits.
  static void on_request(const std::shared_ptr<VoiceAttachment>& attachment, VoiceKind kind,
                         const json::Value& message);

 private:
  const std::shared_ptr<const VoiceShared> shared_;
  bridges::AttachedTransports attached_;
};

// The request's task: the call raced against the deadline (a passed deadline wins over an outcome ready in the
// same poll), then the one answer. Ends by answering, or without a word once the transport has ended.
asio::awaitable<void> voice_task(VoiceRequest request, rt::Instant deadline, std::shared_ptr<const VoiceShared> shared,
                                 VoiceReplySlot slot, rt::CancelToken token);

// The reply for an outcome; a good answer is held to the deadline, an error goes out as it is.
void finish_voice_request(VoiceKind kind, VoiceOutcome outcome, rt::Instant deadline, const rt::Clock& clock,
                          VoiceReplySlot& slot);

// Standard Base64 with "=" padding, in a wiping buffer.
http::WipingBytes base64(std::span<const std::uint8_t> bytes);

}  // namespace desktop_core::bridge::voice
