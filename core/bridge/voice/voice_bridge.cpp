/*
 * Takes voice requests from a transport's dispatcher, runs one host call for each and turns the
 * outcome into one reply. attach registers the three routes on a transport. A message then passes
 * through on_request to take_in, whose intake step parses it and whose admit step builds
 * voice_task. The task races request_voice against the deadline and hands a finished outcome to
 * finish_voice_request, which checks the body and answers through the slot. The routes of one
 * transport share a VoiceAttachment, so they draw on the same in-flight pool and pending set.
 */
#include "core/bridge/voice/voice_bridge.hpp"

#include <array>
#include <string>
#include <vector>

#include "core/bridge/intake/request_intake.hpp"
#include "core/bridge/intake/request_task.hpp"
#include "core/bridge/voice/answers.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/net/http/exchange.hpp"

namespace desktop_core::bridge::voice {

namespace {

using Kind = VoiceOutcome::Kind;
using log::Level;

// Counts raw audio bytes, before encoding: 1125000 bytes become 1125000 / 3 * 4 = 1500000 Base64
// characters. It equals the preview's cap in kVoiceCalls, so the two must change together.
constexpr std::size_t kMaxPreviewBytes = 1125000;

constinit intake::ThrottledLine kAttachedTwice{{Level::WARN, kLogTarget, __FILE__, __LINE__},
                                               "voice bridge attached twice to one transport; ignored"};
constinit intake::ThrottledLine kUnbuilt{{Level::WARN, kLogTarget, __FILE__, __LINE__},
                                         "voice reply could not be built"};
constinit intake::IntakeLines kLines{
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "voice request with an over-long id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "invalid voice request dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "duplicate voice request id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "voice request dropped: too many in flight"},
};

// Indexed by VoiceKind.
const std::array<intake::ReplyForm, 3> kForms{{
    {"voice-ticket-response", "bad_response", "network", &kUnbuilt},
    {"voice-catalog-response", "bad_response", "network", &kUnbuilt},
    {"voice-preview-response", "bad_response", "network", &kUnbuilt},
}};
// The order must follow VoiceKind, because attach casts the index straight to a kind; swapping two
// names would parse one request as the other.
constexpr std::array<std::string_view, 3> kRoutes{"voice-ticket-request", "voice-catalog-request",
                                                  "voice-preview-request"};

VoiceRequest request_of(ipc::wire::VoiceTicketRequest&) { return {VoiceKind::ticket, {}, {}}; }
VoiceRequest request_of(ipc::wire::VoiceCatalogRequest&) { return {VoiceKind::catalog, {}, {}}; }
// Takes the voice id out of the frame, which is not read again afterwards.
VoiceRequest request_of(ipc::wire::VoicePreviewRequest& preview) {
  return {VoiceKind::preview, std::move(preview.voice_id), preview.language};
}

template <class Frame>
void take_in(const std::shared_ptr<VoiceAttachment>& at, VoiceKind kind, const json::Value& message) {
  const std::shared_ptr<const VoiceShared>& shared = at->shared;
  // The kind goes along as a number so that requests of different kinds may use the same id within
  // the one pending set.
  const intake::IntakeRules rules{&kLines, kRequestAllowance, static_cast<std::uint16_t>(kind)};
  auto taken = intake::take_in<Frame>(message, rules, *shared->clock, *at->link, at->transport, at->pending);
  if (!taken) return;
  intake::admit(std::move(*taken), at->in_flight, rules, kForms[static_cast<std::size_t>(kind)], at->link,
                std::shared_ptr<const rt::Clock>(shared->clock),
                [&](Frame frame, rt::Instant deadline, intake::ReplySlot slot, rt::CancelToken token) {
                  // voice_task takes its parameters by value, so the coroutine keeps its own
                  // request and its own share of the services; a reference parameter could dangle
                  // once it suspends.
                  return voice_task(request_of(frame), deadline, shared, std::move(slot), std::move(token));
                });
}

}  // namespace

void VoiceBridge::attach(const std::shared_ptr<const bridges::TransportLink>& link,
                         const std::shared_ptr<ipc::transport::Transport>& transport) {
  // Comes before the routes are registered, so a repeated attach leaves the first attachment and
  // its counters in place.
  if (!attached_.insert(transport)) {
    kAttachedTwice.warn(*shared_->clock);
    return;
  }
  auto at = std::make_shared<VoiceAttachment>();
  at->shared = shared_;
  at->link = link;
  // Kept as a weak pointer, since the route handlers own the attachment and a strong one would let
  // them keep their own transport alive.
  at->transport = transport;
  for (std::size_t kind = 0; kind < kRoutes.size(); ++kind) {
    transport->dispatcher()->register_route(
        kRoutes[kind], ipc::dispatch::Route::of([at, kind](json::Value message) {
          on_request(at, static_cast<VoiceKind>(kind), message);
        }));
  }
}

void VoiceBridge::on_request(const std::shared_ptr<VoiceAttachment>& attachment, VoiceKind kind,
                             const json::Value& message) {
  // Turns the runtime kind into the frame type that take_in is compiled for; a new kind needs a
  // case here as well as entries in kRoutes and kForms.
  switch (kind) {
    case VoiceKind::ticket: return take_in<ipc::wire::VoiceTicketRequest>(attachment, kind, message);
    case VoiceKind::catalog: return take_in<ipc::wire::VoiceCatalogRequest>(attachment, kind, message);
    case VoiceKind::preview: return take_in<ipc::wire::VoicePreviewRequest>(attachment, kind, message);
  }
}

asio::awaitable<void> voice_task(VoiceRequest request, rt::Instant deadline, std::shared_ptr<const VoiceShared> shared,
                                 VoiceReplySlot slot, rt::CancelToken token) {
  const VoiceKind kind = request.kind;
  std::shared_ptr<rt::Clock> clock = shared->clock;
  // An asio awaitable starts only when awaited, so this line sends nothing yet; the call begins
  // inside the race below.
  auto call = request_voice(request, shared, deadline, token);
  // Made before its co_await: g++ 12 frees a by-value temporary of an awaited call's arguments twice.
  auto raced = intake::within_deadline(token, deadline, std::move(clock), std::move(call));
  auto outcome = co_await std::move(raced);
  if (outcome) {
    finish_voice_request(kind, std::move(*outcome), deadline, *shared->clock, slot);
  } else if (outcome.error() == intake::Cut::deadline) {
    slot.answer_error("deadline");
  }
  // Cut by the transport's end: the slot's drop gives everything back, and nothing goes out on an ended link.
  token = rt::CancelToken();
}

void finish_voice_request(VoiceKind kind, VoiceOutcome outcome, rt::Instant deadline, const rt::Clock& clock,
                          VoiceReplySlot& slot) {
  // Reads the clock at each call, so time spent checking a body counts too. An instant equal to
  // the deadline is already late.
  const auto late = [&] { return clock.now() >= deadline; };
  switch (outcome.kind) {
    case Kind::status_error:
      // The code carried by the outcome wins; without one the status is spelled out, so 503
      // answers "http_503".
      if (outcome.code) {
        slot.answer_error(*outcome.code);
      } else {
        slot.answer_error("http_" + std::to_string(outcome.status));
      }
      return;
    case Kind::bad_response: slot.answer_error("bad_response"); return;
    case Kind::network: slot.answer_error("network"); return;
    case Kind::deadline: slot.answer_error("deadline"); return;
    case Kind::secret_body: {
      // The body is wiped right after the check, before any answer is chosen, so the raw text is
      // gone on the refused and late paths too. The reply is built from the checked ticket alone.
      const std::optional<VoiceTicket> ticket = check_ticket(outcome.body.view());
      outcome.body.wipe();
      if (!ticket) {
        slot.answer_error("bad_response");
      } else if (late()) {
        slot.answer_error("deadline");
      } else {
        slot.answer([&](std::string_view id) {
          return frames::encode_voice_ticket_response(id, ticket->ticket.view(), ticket->ticket_expires_at,
                                                      ticket->session_expires_at);
        });
      }
      return;
    }
    case Kind::plain_body: break;
  }
  if (kind == VoiceKind::preview) {
    // A 200 answer that is not audio, or is empty, is refused here, and this comes before the
    // deadline check: a bad body that is also late answers "bad_response".
    if (!outcome.audio || outcome.body.empty() || outcome.body.size() > kMaxPreviewBytes) {
      slot.answer_error("bad_response");
      return;
    }
    if (late()) {
      slot.answer_error("deadline");
      return;
    }
    // The Base64 text is made inside the payload, which wipes itself; the body wipes itself when the outcome goes.
    slot.answer([&](std::string_view id) { return frames::encode_voice_preview_audio(id, outcome.body.bytes()); });
    return;
  }
  const std::optional<json::Value> parsed = parse_json_answer(outcome.body.view());
  // Text that is not JSON and JSON that fails the catalogue check both end as an empty optional,
  // and so as the same error.
  const std::optional<VoiceCatalog> catalog = parsed ? check_catalog(*parsed) : std::nullopt;
  if (!catalog) {
    slot.answer_error("bad_response");
  } else if (late()) {
    slot.answer_error("deadline");
  } else {
    // Backing storage for the view, declared out here so that it and the catalogue outlive the
    // encoding inside slot.answer.
    std::vector<frames::CatalogVoiceView> views;
    const frames::CatalogView view = catalog->view(views);
    slot.answer([&](std::string_view id) { return frames::encode_voice_catalog_response(id, view); });
  }
}

}  // namespace desktop_core::bridge::voice
