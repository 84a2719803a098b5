/*
 * Builds one set of bridges over shared parts and hooks it to each worker transport. Construction
 * settles the defaults first: a missing clock, endpoints, voice bridge, relay open and, given a
 * dial, relay session are filled in, so attach works on finished members. attach registers the
 * transport, makes one link for it, passes that link to the bridges and then queues the ready
 * messages. Usage reads take another path: a coroutine spawned in the scope fetches the answer and
 * hands it back through a one-shot. The same scope is what drain_bridge_services drains.
 */
#include "core/bridge/bridges/bridges.hpp"

#include <utility>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/log_throttle.hpp"
#include "core/bridge/relay/open.hpp"
#include "core/bridge/relay/rejection_hook.hpp"
#include "core/bridge/relay/usage/fetch.hpp"
#include "core/bridge/voice/voice_bridge.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"
#include "core/rt/oneshot.hpp"

namespace desktop_core::bridge::bridges {

namespace {

void attach_member(const std::shared_ptr<TransportBridge>& bridge, const std::shared_ptr<TransportLink>& link,
                   const std::shared_ptr<ipc::transport::Transport>& transport) {
  if (bridge) bridge->attach(link, transport);
}

// The set's one voice bridge as a member of its attach order.
class VoiceMember final : public TransportBridge {
 public:
  explicit VoiceMember(std::shared_ptr<const voice::VoiceShared> shared) : bridge_(std::move(shared)) {}
  void attach(const std::shared_ptr<TransportLink>& link,
              const std::shared_ptr<ipc::transport::Transport>& transport) override {
    bridge_.attach(link, transport);
  }

 private:
  voice::VoiceBridge bridge_;
};

// The cloud bridges with the set's own voice bridge, unless one was handed in.
CloudBridges with_voice(CloudBridges cloud, voice::VoiceShared shared) {
  // A voice bridge handed in wins, and the shared parts are then dropped unused. Either way
  // cloud.voice is set on return, so attach needs no fallback for voice as it does for tts.
  if (!cloud.voice) cloud.voice = std::make_shared<VoiceMember>(std::make_shared<const voice::VoiceShared>(std::move(shared)));
  return cloud;
}

// False covers a failed encode as well as a writer that did not queue the frame, so the caller's
// one warning stands for both.
bool queue_translate_ready(const ipc::writer::WriterHandle& writer) {
  auto payload = frames::encode_translate_fetch_bridge_ready();
  if (!payload) return false;
  auto frame = ipc::frame::encode_frame(ipc::frame::kControlChannel, 1, payload->view());
  return frame && writer.send_control(std::move(*frame)) == ipc::writer::SendCode::queued;
}

bool queue_relay_ready(const ipc::writer::WriterHandle& writer) {
  auto frame = ipc::frame::encode_message(ipc::frame::kControlChannel, frames::relay_bridge_ready_value());
  return frame && writer.send_control(std::move(*frame)) == ipc::writer::SendCode::queued;
}

// The set's relay open, over its endpoints and identity, unless the steps bring an open of their own.
relay::RelaySteps with_relay_open(relay::RelaySteps steps, const std::shared_ptr<const net::CloudEndpoints>& endpoints,
                                  const std::shared_ptr<const identity::Identity>& identity) {
  if (!steps.open) {
    steps.open = relay::open_step(std::make_shared<const relay::RelayOpenServices>(
        relay::RelayOpenServices{endpoints, relay::speech_identity(endpoints, identity)}));
  }
  return steps;
}

// What the relay's refused upgrade sets going: nothing beyond the dial's own line in this build.
asio::awaitable<void> no_follow_up() { co_return; }

// The set's relay session over `dial`, unless the steps bring a session of their own or there is no dial.
relay::RelaySteps with_relay_session(relay::RelaySteps steps, relay::session::Dial dial,
                                     const std::shared_ptr<relay::RelayLimits>& limits,
                                     const std::shared_ptr<scope::BridgeScope>& scope,
                                     const std::shared_ptr<rt::Clock>& clock) {
  // Without a dial the session step stays as it came, possibly empty.
  if (!dial || steps.session) return steps;
  auto hook = std::make_shared<const relay::RejectionHook>(limits->rejection, scope, no_follow_up, clock);
  // The lambda holds the hook by shared pointer, so the hook lives as long as the session services
  // that may fire it.
  steps.session = relay::session::session_step(std::make_shared<const relay::session::SessionServices>(
      relay::session::SessionServices{std::move(dial), [hook] { hook->fire(); }}));
  return steps;
}

// The usage service's body: its answer goes back through the one-shot, which closes unanswered when the
// service is stopped or dropped before it answers.
asio::awaitable<void> usage_reply(rt::OneShotSender<ui::UsageAnswer> reply, rt::CancelToken stop,
                                  rt::Instant deadline, relay::usage::UsageFetchState state) {
  const relay::usage::ServiceOutcome outcome = co_await relay::usage::usage_service(std::move(stop), deadline,
                                                                                    std::move(state));
  // On any other end the sender is destroyed unsent, which read_usage receives as an empty result
  // and turns into unavailable.
  if (outcome.end == relay::usage::ServiceEnd::answered) (void)reply.send(outcome.answer);
}

}  // namespace

// Defined only here, so other source files see an incomplete type and cannot create one. The
// constructor itself has to be public for make_shared.
struct Bridges::Made {};

std::shared_ptr<Bridges> Bridges::make(BridgeInputs inputs, CloudBridges cloud,
                                       relay::RelaySteps steps, relay::session::Dial relay_dial) {
  return std::make_shared<Bridges>(Made{}, std::move(inputs), std::move(cloud), std::move(steps),
                                   std::move(relay_dial));
}

// Members are initialised in their declaration order, and later ones read earlier ones, so
// reordering the fields in the header can break this. The device id is moved into identity_, which
// is why tts and voice ask identity_ for it. The wall clock is moved into the entitlement service,
// and tts takes it from there. inputs.http is copied because it is needed again further down.
Bridges::Bridges(const Made&, BridgeInputs inputs, CloudBridges cloud, relay::RelaySteps steps,
                 relay::session::Dial relay_dial)
    : runtime_(inputs.runtime),
      clock_(inputs.monotonic ? inputs.monotonic : rt::steady_clock()),
      endpoints_(inputs.endpoints ? inputs.endpoints : std::make_shared<const net::CloudEndpoints>()),
      http_(inputs.http),
      scope_(std::make_shared<scope::BridgeScope>(runtime_, clock_)),
      identity_(std::make_shared<const identity::Identity>(
          std::move(inputs.device_id),
          std::dynamic_pointer_cast<const identity::FingerprintReader>(std::move(inputs.fingerprint)),
          identity::ReadRunner{runtime_, inputs.blocking, clock_})),
      entitlement_(entitlement::EntitlementService::make(
          {inputs.http.shared(), scope_, identity_, std::move(inputs.clock), clock_, endpoints_})),
      tts_(std::make_shared<tts::TtsBridge>(std::make_shared<const tts::TtsShared>(
          tts::TtsShared{identity_->device_id(), inputs.http.shared(), entitlement_, entitlement_->parts().wall,
                         clock_, endpoints_}))),
      cloud_(with_voice(std::move(cloud), {identity_->device_id(), http_, entitlement_, endpoints_, clock_})),
      relay_limits_(std::make_shared<relay::RelayLimits>()),
      relay_(clock_,
             with_relay_session(with_relay_open(std::move(steps), endpoints_, identity_), std::move(relay_dial),
                                relay_limits_, scope_, clock_),
             relay_limits_) {}

void Bridges::attach(std::shared_ptr<ipc::transport::Transport> transport) {
  if (!transport) return;
  // The check and the registration are one step under the registry's lock, so of two threads
  // attaching the same transport only one gets past here.
  if (!attached_.insert(transport)) {
    VQ_WARN_THROTTLED(*clock_, kLogTarget, "bridges attached twice to one transport; ignored");
    return;
  }
  // Made after the duplicate check, so a refused attach starts no second watcher task for the
  // transport.
  const std::shared_ptr<TransportLink> link = TransportLink::make(*transport, runtime_);
  if (link->is_over()) {
    VQ_WARN_THROTTLED(*clock_, kLogTarget, "bridges not attached: the transport is already over");
    return;
  }
  // The set's own grant service goes first and is attached even when cloud_ brings an entitlement
  // member, which is added to it and does not replace it.
  entitlement_->attach(*link);
  attach_member(cloud_.entitlement, link, transport);
  attach_member(cloud_.translate, link, transport);
  // Here a handed-in member does replace the set's own: exactly one of the two is attached, while
  // tts_ stays built but idle.
  if (cloud_.tts) {
    attach_member(cloud_.tts, link, transport);
  } else {
    tts_->attach(transport, link, scope_);
  }
  attach_member(cloud_.voice, link, transport);
  relay_.attach(link, transport, scope_);

  // The ready messages come after every attach, so a peer that reacts to one at once meets bridges
  // already in place.
  const ipc::writer::WriterHandle writer = transport->writer();
  // Without a translate bridge the test stops at its first half: nothing is queued and nothing is
  // logged.
  if (cloud_.translate && !queue_translate_ready(writer)) {
    VQ_WARN_THROTTLED(*clock_, kLogTarget, "translate-fetch-bridge-ready could not be queued");
  }
  // Unconditional, since the relay is a plain member of the set. A translate message that failed
  // to queue does not hold this one back.
  if (!queue_relay_ready(writer)) {
    VQ_WARN_THROTTLED(*clock_, kLogTarget, "relay-bridge-ready could not be queued");
  }
}

bool Bridges::can_read_usage() const { return endpoints_->speech_configured(); }

// The service owns the sending half of the one-shot and this coroutine the receiving half, so the
// reader waits for the answer without running the fetch itself.
asio::awaitable<ui::UsageAnswer> Bridges::read_usage(rt::Instant deadline) {
  auto [reply, answer] = rt::make_oneshot<ui::UsageAnswer>();
  relay::usage::UsageFetchState state{http_.shared(), endpoints_, identity_->device_id(), clock_};
  // Calling the coroutine only creates it; its body starts once the scope runs it. Its stop token
  // is the scope's drain signal, so a drain reaches a fetch under way.
  auto service = usage_reply(std::move(reply), scope_->drain_signal(), deadline, std::move(state));
  // A refusal returns at once, since no service would be left to answer the wait below.
  if (!scope_->spawn_service(std::move(service), scope::StopChoice::drain)) co_return ui::UsageAnswer::unavailable();
  // This wait has no timeout of its own. The deadline bounds the service, and the service's end
  // settles the one-shot whether or not it answered.
  auto got = co_await answer.recv();
  co_return got ? std::move(*got) : ui::UsageAnswer::unavailable();
}

asio::awaitable<bridge::scope::ServicesDrain> Bridges::drain_bridge_services(rt::Duration services) {
  return scope_->drain_bridge_services(services);
}

}  // namespace desktop_core::bridge::bridges
