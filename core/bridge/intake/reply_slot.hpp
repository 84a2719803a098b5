#pragma once

// The one way an admitted id request answers the extension: its reply slot. The first answer wins (an atomic
// swap), nothing is sent once the transport's link is over, and a slot dropped unanswered answers its form's
// dropped code ("network"). The drop also gives the request's id and in-flight slot back.
//
//   slot.answer([&](std::string_view id) { return frames::encode_tts_token_response(id, token, expires_at); });
//   slot.answer_error("deadline");

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/frames/reply.hpp"
#include "core/bridge/intake/throttled_line.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/ipc/transport.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::intake {

// How one kind of request answers: texts of static lifetime, a line that outlives every slot.
struct ReplyForm {
  std::string_view type;                            // the reply's "type", e.g. "tts-token-response"
  std::string_view fallback_code = "bad_response";  // when the reply itself cannot be encoded
  std::string_view dropped_code = "network";        // when the slot goes unanswered
  ThrottledLine* unbuilt = nullptr;                 // when the fallback cannot be encoded either
};

// Move-only; moved from, it does nothing more.
class ReplySlot {
 public:
  ReplySlot(std::shared_ptr<ipc::transport::Transport> transport,
            std::shared_ptr<const bridges::TransportLink> link, PendingId entry, PoolSlot permit,
            const ReplyForm& form, std::shared_ptr<const rt::Clock> clock);
  ReplySlot(ReplySlot&&) noexcept = default;
  ReplySlot& operator=(ReplySlot&&) = delete;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  // Answers the dropped code unless answered, then gives back the transport and link, the id, then the slot.
  ~ReplySlot();

  // Sends what `encode(id)` gives (a frames::ReplyPayload), or the form's fallback when it gives none; does
  // nothing after an earlier answer, and encodes nothing while the link is over. Answers whether this call was
  // the first answer.
  template <class Encode>
  bool answer(Encode&& encode) {
    if (!state_ || state_->answered.exchange(true, std::memory_order_acq_rel)) return false;
    if (state_->link->is_over()) return true;
    send(std::forward<Encode>(encode)(state_->entry.id()));
    return true;
  }
  // {type, id, ok: false, error: code}.
  bool answer_error(std::string_view code);

  bool answered() const { return state_ && state_->answered.load(std::memory_order_acquire); }
  std::string_view id() const { return state_ ? state_->entry.id() : std::string_view(); }

 private:
  void send(frames::ReplyPayload payload);

  // Declared in the order they are given back.
  struct State {
    std::shared_ptr<ipc::transport::Transport> transport;
    std::shared_ptr<const bridges::TransportLink> link;
    PendingId entry;
    PoolSlot permit;
    const ReplyForm* form;
    std::shared_ptr<const rt::Clock> clock;
    std::atomic<bool> answered{false};
  };
  std::unique_ptr<State> state_;
};

}  // namespace desktop_core::bridge::intake
