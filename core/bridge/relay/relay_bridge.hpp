#pragma once

// The relay bridge: attached once to each worker transport, it takes the extension's relay-open-requests, checks
// each under the relay limits and either refuses it with relay-open-error or starts its relay task, a service of
// the bridge scope that runs the relay open. One per bridge set; its limits are shared by every transport.
//
//   RelayBridge relay(clock, {open_step(services)});   // the relay open, then (until the session is built) the
//   relay.attach(link, transport, scope);              //   relay channel closed again at once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bridge/bridges/attached_transports.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/frames/reply.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/relay/open_request.hpp"
#include "core/bridge/relay/relay_limits.hpp"
#include "core/bridge/relay/upgrade_request.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/ipc/channels.hpp"
#include "core/ipc/transport.hpp"
#include "core/ipc/wire/readers.hpp"
#include "core/ipc/writer.hpp"
#include "core/json/value.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::relay {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::relay";

// What an admitted request holds until its relay is over: its pending reqId, a session slot and a channel slot.
// Each part gives itself back when it goes (the pending entry then counts as no longer pending).
struct OpenAdmission {
  PendingId pending;
  PoolSlot session;
  PoolSlot channel;
};

struct RelayTask;

// What a relay open that landed hands to the relay's session: the request the dial sends, the relay channel on
// the task's transport (its grant queued), the session's close notifier when it handed one in, and the instant
// right after the grant was queued, from which the dial's open time-out counts.
struct OpenedRelay {
  RelayUpgradeRequest request;
  ipc::transport::RelayChannel channel;
  std::optional<ipc::channels::Notifier> close_notifier;
  rt::Instant opened_at;
};

// The relay open as the relay task runs it, after the task's stop signals. It answers the extension itself
// (relay-open-error, or the grant) and answers the opened relay, or none when it failed. A coroutine that takes
// what it needs as parameters, never as captures.
using RelayOpen = std::function<asio::awaitable<std::optional<OpenedRelay>>(RelayTask&)>;
// The relay's session once its open landed; it watches the task's stop signals itself, so that it ends the relay
// in its own order.
using RelaySession = std::function<asio::awaitable<void>(RelayTask&, OpenedRelay)>;

// The open of a relay bridge that was handed none (the bridge set hands in the relay open): answers
// relay-open-error "relay_unavailable" and fails, and the holds go back with the task.
asio::awaitable<std::optional<OpenedRelay>> open_unavailable(RelayTask& task);
// The session until the relay session is built: closes the relay channel again at once (through
// close_channel_notify), and the task's holds go back once the writer has let the channel go.
asio::awaitable<void> close_at_once(RelayTask& task, OpenedRelay opened);

// The two steps every relay task runs, handed in by whoever builds the relay bridge. An empty open is
// open_unavailable; an empty session is close_at_once.
struct RelaySteps {
  RelayOpen open;
  RelaySession session{};
};

// What every relay task shares: the limits, the clock of the intake and the denial log, and the steps.
struct RelayShared {
  std::shared_ptr<RelayLimits> limits;
  std::shared_ptr<rt::Clock> clock;
  RelaySteps steps;
};

// One admitted relay, owned by its task. Its holds go back when it is destroyed: when the task ends, is stopped,
// or is dropped unstarted.
struct RelayTask {
  RelayOpenRequest request;
  std::shared_ptr<const RelayShared> relay;
  // Kept alive for the relay: its writer carries every answer, its link the relay channel.
  std::shared_ptr<ipc::transport::Transport> transport;
  rt::CancelToken link_end;  // the first stop signal: the worker link's end
  rt::CancelToken drain;     // the second: a child of the bridges' drain signal
  OpenAdmission holds;

  // Once either stop signal has fired the extension is answered nothing more.
  bool stopped() const { return link_end.is_cancelled() || drain.is_cancelled(); }
};

// The relay task: waits, in this order of preference, for either stop signal or the open; when the open landed
// first, runs the session.
asio::awaitable<void> run_relay_task(RelayTask task);

// INFO "relay open denied" with reason, correlation_id (when given), direction, code and suppressed (when above
// 0), unless the denial throttle holds the line back.
void deny_open(const RelayShared& relay, std::string_view reason, std::string_view code,
               ipc::wire::Direction direction, std::optional<std::string_view> correlation_id);
// The relay-open-error frame on the control channel: the encoded relay_open_error_value, none when that cannot be
// built. A reqId the intake checked (every one the relay answers) is written straight into the frame, without
// the value and the general writer.
std::optional<std::string> open_error_frame(std::string_view req_id, bridge::frames::OpenErrorCode code);
// relay-open-error with the code on the transport's control channel; a frame that cannot be built is not sent,
// and the writer's answer is not looked at.
void send_open_error(const ipc::writer::WriterHandle& writer, std::string_view req_id,
                     bridge::frames::OpenErrorCode code = bridge::frames::OpenErrorCode::relay_unavailable);
// The intake's refusal of a request of the admitted form: the denial line with the request's session nonce as
// correlation id and the code "relay_unavailable", then relay-open-error "relay_unavailable".
void send_unavailable(const RelayShared& relay, const ipc::writer::WriterHandle& writer,
                      const ipc::wire::RelayOpenRequest& request, std::string_view reason);
// After an admitted open failed: relay-open-error with the code, unless a stop signal of the task has fired.
void answer_open_error(const RelayTask& task, std::string_view req_id, bridge::frames::OpenErrorCode code);
// The denial line (with the task's direction and session nonce), then as answer_open_error.
void deny_and_answer(const RelayTask& task, std::string_view req_id, std::string_view reason,
                     std::string_view code_text, bridge::frames::OpenErrorCode code);

// One attached transport's side of the relay bridge, held by its route.
struct RelayAttachment {
  std::shared_ptr<const RelayShared> relay;
  std::shared_ptr<bridges::TransportLink> link;
  std::weak_ptr<ipc::transport::Transport> transport;  // a finished transport is not kept alive by its route
  std::shared_ptr<scope::BridgeScope> scope;
  PendingRequests pending;  // the reqIds of this transport that are pending
};

// Thread-safe.
class RelayBridge {
 public:
  explicit RelayBridge(std::shared_ptr<rt::Clock> clock, RelaySteps steps = {},
                       std::shared_ptr<RelayLimits> limits = std::make_shared<RelayLimits>());
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // Routes the transport's relay-open-requests to the intake. A transport attached before gets WARN "relay bridge
  // attached twice to one transport; ignored" (throttled) and nothing is registered.
  void attach(const std::shared_ptr<bridges::TransportLink>& link,
              const std::shared_ptr<ipc::transport::Transport>& transport,
              const std::shared_ptr<scope::BridgeScope>& scope);

  // The intake of one relay-open-request: never waits. Everything it decides is told by log lines and
  // relay-open-error answers; an admitted request is answered by its relay task.
  static void on_open_request(RelayAttachment& attachment, json::Value message);

  const RelayLimits& limits() const { return *shared_->limits; }

 private:
  std::shared_ptr<const RelayShared> shared_;
  bridges::AttachedTransports attached_;
};

}  // namespace desktop_core::bridge::relay
