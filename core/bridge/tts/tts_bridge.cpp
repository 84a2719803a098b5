/*
 * Connects a transport to text-to-speech by putting two routes on its dispatcher. A token message
 * goes through take_in, and what passes is handed to admit with a factory that makes the
 * token_task for it. A usage message goes straight to on_usage with the bridge's own slot pool.
 * The token rules, reply form and log lines at the top are shared by the requests of every
 * transport.
 */
#include "core/bridge/tts/tts_bridge.hpp"

#include <utility>

#include "core/bridge/intake/request_intake.hpp"
#include "core/bridge/log_throttle.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/wire/request.hpp"
#include "core/log/log.hpp"

namespace desktop_core::bridge::tts {

namespace {

using log::Level;

constexpr std::string_view kTokenRequest = "tts-token-request";
constexpr std::string_view kUsage = "tts-usage";

intake::IntakeLines token_lines{
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "tts token request with an over-long id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "invalid tts-token-request dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "duplicate tts token request id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "tts token request dropped: too many in flight"},
};
intake::ThrottledLine unbuilt_reply{{Level::WARN, kLogTarget, __FILE__, __LINE__},
                                    "tts token reply could not be built"};
const intake::ReplyForm token_form{"tts-token-response", "bad_response", "network", &unbuilt_reply};
const intake::IntakeRules token_rules{&token_lines, kRequestAllowance};

}  // namespace

TtsBridge::TtsBridge(std::shared_ptr<const TtsShared> shared) : shared_(std::move(shared)) {}

void TtsBridge::attach(const std::shared_ptr<ipc::transport::Transport>& transport,
                       const std::shared_ptr<bridges::TransportLink>& link,
                       const std::shared_ptr<scope::BridgeScope>& scope) {
  // Recorded before any route is registered, so a repeated attach leaves the first routes and
  // their attachment untouched.
  if (!attached_.insert(transport)) {
    VQ_WARN_THROTTLED(*shared_->clock, kLogTarget, "tts bridge attached twice to one transport; ignored");
    return;
  }
  // One attachment per transport, kept alive by the route handler that captures it. It holds the
  // transport weakly, so this field does not prolong the transport's life.
  auto attachment = std::make_shared<TokenAttachment>();
  attachment->shared = shared_;
  attachment->link = link;
  attachment->transport = transport;
  const auto& dispatcher = transport->dispatcher();
  dispatcher->register_route(kTokenRequest, ipc::dispatch::Route::of([attachment](json::Value message) {
                               on_token_request(*attachment, message);
                             }));
  // A report that comes during the worker's orderly exit is still sent.
  dispatcher->register_route(
      kUsage, ipc::dispatch::Route::of(
                  [shared = shared_, scope, slots = usage_slots_](json::Value message) {
                    // This pool belongs to the bridge, while token requests use the pool in their
                    // own attachment: two transports can have 8 token requests in flight, but only
                    // 4 usage reports between them.
                    on_usage(shared, *scope, slots, message);
                  },
                  true));
}

void TtsBridge::on_token_request(TokenAttachment& at, const json::Value& message) {
  const std::shared_ptr<const TtsShared>& shared = at.shared;
  auto taken =
      intake::take_in<ipc::wire::TtsTokenRequest>(message, token_rules, *shared->clock, *at.link, at.transport,
                                               at.pending);
  if (!taken) return;
  intake::admit(std::move(*taken), at.in_flight, token_rules, token_form, at.link, shared->clock,
                [&shared](ipc::wire::TtsTokenRequest, rt::Instant deadline, intake::ReplySlot slot,
                          rt::CancelToken cancel) {
                  // token_task takes the shared pointer by value, so the coroutine owns a copy and
                  // does not rely on the captured reference after it is created.
                  return token_task(deadline, shared, std::move(slot), std::move(cancel));
                });
}

}  // namespace desktop_core::bridge::tts
