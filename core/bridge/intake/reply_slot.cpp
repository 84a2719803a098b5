/*
 * Encodes the reply to one request and sends it as a frame on the transport's control channel. A
 * slot destroyed while it holds state first answers with its form's dropped code, then lets its
 * resources go in a fixed order.
 */
#include "core/bridge/intake/reply_slot.hpp"

#include "core/ipc/frame.hpp"

namespace desktop_core::bridge::intake {

// Only the address of the form is kept, so it must outlive the slot.
ReplySlot::ReplySlot(std::shared_ptr<ipc::transport::Transport> transport,
                     std::shared_ptr<const bridges::TransportLink> link, PendingId entry, PoolSlot permit,
                     const ReplyForm& form, std::shared_ptr<const rt::Clock> clock)
    : state_(new State{std::move(transport), std::move(link), std::move(entry), std::move(permit), &form,
                       std::move(clock)}) {}

ReplySlot::~ReplySlot() {
  if (!state_) return;
  // Has to come first, since sending needs the transport and the entry's id.
  answer_error(state_->form->dropped_code);
  state_->transport.reset();
  state_->link.reset();
  state_->entry.release();
  state_.reset();  // the permit last
}

bool ReplySlot::answer_error(std::string_view code) {
  const std::string_view type = state_ ? state_->form->type : std::string_view();
  return answer([&](std::string_view id) { return frames::encode_id_reply(type, id, false, code); });
}

void ReplySlot::send(frames::ReplyPayload payload) {
  const ReplyForm& form = *state_->form;
  // An empty payload turns into an error reply under the same id; if that cannot be encoded
  // either, nothing is sent.
  if (!payload) payload = frames::encode_id_reply(form.type, state_->entry.id(), false, form.fallback_code);
  if (!payload) {
    if (form.unbuilt) form.unbuilt->warn(*state_->clock);
    return;
  }
  auto frame = ipc::frame::encode_frame(ipc::frame::kControlChannel, 1, payload->view());
  if (!frame) return;
  (void)state_->transport->writer().send_control(std::move(*frame));
}

}  // namespace desktop_core::bridge::intake
