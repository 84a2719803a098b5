/*
 * Takes a relay-open-request from the dispatcher to a refusal or a running relay task. attach
 * registers a route whose handler calls on_open_request; that intake parses the message, checks
 * the binding, claims the reqId, a session slot, a channel slot and a place in the rate window,
 * and moves the holds into a RelayTask. The scope runs it through run_relay_task, which races the
 * open against two stop signals and then runs the session. Holds go back by destruction, so an
 * early return releases what was taken so far; an admission in the rate window stays recorded.
 */
#include "core/bridge/relay/relay_bridge.hpp"

#include <array>
#include <utility>

#include "core/bridge/log_throttle.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::relay {

namespace {

constexpr std::string_view kRelayOpenRequest = "relay-open-request";
constexpr std::string_view kUnavailable = "relay_unavailable";

// A reqId text that is empty or this long is dropped before the parse, without a line: it could not be echoed.
bool has_unusable_req_id(const json::Value& message) {
  // A reqId that is missing or not a string answers false here and is left to the parse.
  const json::Value* id = message.find("reqId");
  const std::string* text = id ? id->if_string() : nullptr;
  return text != nullptr && (text->empty() || text->size() > kMaxReqIdBytes);
}

}  // namespace

void deny_open(const RelayShared& relay, std::string_view reason, std::string_view code,
               ipc::wire::Direction direction, std::optional<std::string_view> correlation_id) {
  const DenialAdmission admitted = relay.limits->denial_log.admit(reason, *relay.clock);
  if (!admitted.admitted) return;
  const log::Field unused{"", std::string_view()};
  // Room for the fullest line. n counts the fields in use, so without a correlation id and with
  // nothing suppressed the span covers 3 of the 5.
  std::array<log::Field, 5> fields{unused, unused, unused, unused, unused};
  std::size_t n = 0;
  fields[n++] = log::Field{"reason", reason};
  if (correlation_id) fields[n++] = log::Field{"correlation_id", *correlation_id};
  fields[n++] = log::Field{"direction", ipc::wire::as_str(direction)};
  fields[n++] = log::Field{"code", code};
  if (admitted.suppressed > 0) fields[n++] = log::Field{"suppressed", admitted.suppressed};
  static constexpr log::CallSite kDenied{log::Level::INFO, kLogTarget, __FILE__, __LINE__};
  log::event_with(kDenied, "relay open denied", std::span<const log::Field>(fields.data(), n));
}

std::optional<std::string> open_error_frame(std::string_view req_id, bridge::frames::OpenErrorCode code) {
  // Bytes of a checked reqId need no escape, so the writer would copy them as they are.
  if (is_req_id(req_id)) {
    // Written by hand, this text has to stay equal to what the general path below encodes: a
    // change to relay_open_error_value must be made here too.
    return ipc::frame::message_frame_of_text(
        ipc::frame::kControlChannel,
        {R"({"code":")", bridge::frames::as_str(code), R"(","reqId":")", req_id, R"(","type":"relay-open-error"})"});
  }
  auto frame =
      ipc::frame::encode_message(ipc::frame::kControlChannel, bridge::frames::relay_open_error_value(req_id, code));
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

void send_open_error(const ipc::writer::WriterHandle& writer, std::string_view req_id,
                     bridge::frames::OpenErrorCode code) {
  std::optional<std::string> frame = open_error_frame(req_id, code);
  if (!frame) return;
  (void)writer.send_control(std::move(*frame));
}

void send_unavailable(const RelayShared& relay, const ipc::writer::WriterHandle& writer,
                      const ipc::wire::RelayOpenRequest& request, std::string_view reason) {
  deny_open(relay, reason, kUnavailable, request.direction, request.session_nonce);
  send_open_error(writer, request.req_id);
}

void answer_open_error(const RelayTask& task, std::string_view req_id, bridge::frames::OpenErrorCode code) {
  if (task.stopped()) return;
  send_open_error(task.transport->writer(), req_id, code);
}

// The denial line is written even when the task has been stopped; only the answer depends on the
// stop signals.
void deny_and_answer(const RelayTask& task, std::string_view req_id, std::string_view reason,
                     std::string_view code_text, bridge::frames::OpenErrorCode code) {
  deny_open(*task.relay, reason, code_text, task.request.direction, task.request.session_nonce);
  answer_open_error(task, req_id, code);
}

asio::awaitable<std::optional<OpenedRelay>> open_unavailable(RelayTask& task) {
  answer_open_error(task, task.request.req_id, bridge::frames::OpenErrorCode::relay_unavailable);
  co_return std::nullopt;
}

asio::awaitable<void> close_at_once(RelayTask& task, OpenedRelay opened) {
  // The holds move into the notifier, out of the task. Left in the task they would go back as soon
  // as it ended, and a new relay could take the channel slot while the writer still had this
  // channel.
  task.transport->writer().close_channel_notify(
      opened.channel.channel, ipc::channels::Notifier([holds = std::move(task.holds)]() mutable {
        // Moved into a local so that the holds go back when this call ends, however long the
        // notifier itself lives on.
        const OpenAdmission given_back = std::move(holds);
      }));
  co_return;
}

// The task is taken by value, so the coroutine's frame owns it and its holds, and destroying the
// frame returns them, whether it was started or not. The steps get a reference into that frame and
// are awaited here, so the reference stays good while they run.
asio::awaitable<void> run_relay_task(RelayTask task) {
  // A stop that fired before the first step wins at once: the open is not begun.
  if (task.stopped()) co_return;
  const rt::CancelToken first = task.link_end;
  const rt::CancelToken second = task.drain;
  asio::awaitable<rt::WaitStatus> link_ended = first.cancelled();
  asio::awaitable<rt::WaitStatus> drained = second.cancelled();
  asio::awaitable<std::optional<OpenedRelay>> open =
      task.relay->steps.open ? task.relay->steps.open(task) : open_unavailable(task);
  // The order of the arguments is the order of preference: when the open lands together with a
  // stop, the stop wins and no session starts. It also fixes the indexes tested below, where 2 is
  // the open.
  auto won = co_await rt::select_biased(std::move(link_ended), std::move(drained), std::move(open));
  // A stop, or an open that failed and answered the extension itself: the holds go back with the task.
  if (won.index() != 2 || !std::get<2>(won)) co_return;
  OpenedRelay opened = std::move(*std::get<2>(won));
  if (task.relay->steps.session) {
    co_await task.relay->steps.session(task, std::move(opened));
  } else {
    co_await close_at_once(task, std::move(opened));
  }
}

// A null limits pointer gets a fresh set, so limits() and the intake can dereference it without a
// check.
RelayBridge::RelayBridge(std::shared_ptr<rt::Clock> clock, RelaySteps steps, std::shared_ptr<RelayLimits> limits)
    : shared_(std::make_shared<const RelayShared>(
          RelayShared{limits ? std::move(limits) : std::make_shared<RelayLimits>(), std::move(clock),
                      std::move(steps)})) {}

void RelayBridge::attach(const std::shared_ptr<bridges::TransportLink>& link,
                         const std::shared_ptr<ipc::transport::Transport>& transport,
                         const std::shared_ptr<scope::BridgeScope>& scope) {
  if (!attached_.insert(transport)) {
    VQ_WARN_THROTTLED(*shared_->clock, kLogTarget, "relay bridge attached twice to one transport; ignored");
    return;
  }
  // Each transport has its own attachment and so its own pending set: the same reqId may be
  // pending on two transports at once.
  auto attachment = std::make_shared<RelayAttachment>();
  attachment->relay = shared_;
  attachment->link = link;
  attachment->transport = transport;
  attachment->scope = scope;
  transport->dispatcher()->register_route(
      kRelayOpenRequest, ipc::dispatch::Route::of(
                             [attachment](json::Value message) { on_open_request(*attachment, std::move(message)); }));
}

void RelayBridge::on_open_request(RelayAttachment& at, json::Value message) {
  const RelayShared& relay = *at.relay;
  if (has_unusable_req_id(message)) return;
  std::optional<ipc::wire::RelayOpenRequest> parsed = ipc::wire::parse_relay_open_request(message);
  if (!parsed) {
    VQ_WARN_THROTTLED(*relay.clock, kLogTarget, "invalid relay-open-request dropped");
    return;
  }
  ipc::wire::RelayOpenRequest& request = *parsed;
  // This one instant goes both to the rate window and into the task, so the time spent on the
  // checks shifts neither.
  const rt::Instant admitted_at = relay.clock->now();
  if (at.link->is_over()) return;
  std::shared_ptr<ipc::transport::Transport> transport = at.transport.lock();
  if (!transport) return;

  const auto binding = RelayOpenRequest::check_binding(request.req_id, request.session_nonce, request.listen_params);
  // A reqId that failed its check cannot be echoed, so this fault ends without an answer or a
  // line.
  if (!binding && binding.error() == BindingFault::req_id) return;
  // Claimed before any refusal is answered. A duplicate gets no relay-open-error, since the
  // extension could take that for the answer to the request still pending under the same reqId.
  std::optional<PendingId> pending = at.pending.insert(request.req_id);
  if (!pending) {
    VQ_WARN_THROTTLED(*relay.clock, kLogTarget, "duplicate relay-open-request reqId dropped");
    return;
  }
  const ipc::writer::WriterHandle writer = transport->writer();
  if (!binding) {
    // No correlation id is given, because the session nonce may be the very member that failed.
    deny_open(relay, reason(binding.error()), kUnavailable, request.direction, std::nullopt);
    send_open_error(writer, request.req_id);
    return;  // the pending entry goes with `pending`
  }
  // Refused before a slot or the rate window is touched, so it costs other requests nothing.
  if (request.stt_mode == ipc::wire::SttMode::multi && request.direction == ipc::wire::Direction::out) {
    send_unavailable(relay, writer, request, "multi_out");
    return;
  }
  // A channel is tried only with a session in hand, so the single test of channel below covers
  // both pools.
  std::optional<PoolSlot> session = relay.limits->sessions->try_take();
  std::optional<PoolSlot> channel;
  if (session) channel = relay.limits->channels->try_take();
  if (!channel) {
    session.reset();
    send_unavailable(relay, writer, request, "live_cap");
    return;
  }
  // Asked after the pools because an admission cannot be taken back: a request refused with
  // "live_cap" uses up none of the rate. On a refusal here both slots go back as the function
  // returns.
  if (!relay.limits->open_rate.admit(admitted_at)) {
    send_unavailable(relay, writer, request, "open_rate");
    return;
  }

  // Copied because request is moved from in the next statement, while a refused spawn still needs
  // the reqId for its answer.
  const std::string req_id = request.req_id;
  RelayTask task{RelayOpenRequest::from(std::move(request), admitted_at),
                 at.relay,
                 transport,
                 at.link->end_token(),
                 at.scope->drain_signal().child(),
                 OpenAdmission{std::move(*pending), std::move(*session), std::move(*channel)}};
  // Refused, the task is dropped unstarted before this answers: its holds are back already.
  if (at.scope->spawn_service(run_relay_task(std::move(task)), scope::StopChoice::cut_only)) return;
  VQ_WARN_THROTTLED(*relay.clock, kLogTarget, "relay open refused: the bridges are draining");
  send_open_error(writer, req_id);
}

}  // namespace desktop_core::bridge::relay
