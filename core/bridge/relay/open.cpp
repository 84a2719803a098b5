/*
 * Carries one relay request from admission to a queued grant. open_relay races the identity lookup
 * against a deadline, then builds the query, URL and headers without suspending, and opens the
 * channel last, so that the earlier failures have nothing to undo. From the channel on, each
 * failing path must also go through close_again. A task found stopped ends with no answer, while
 * the other failures are answered before none is returned. The services are shared between opens;
 * the transport, clock and request come from the task.
 */
#include "core/bridge/relay/open.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/log_throttle.hpp"
#include "core/ipc/frame.hpp"
#include "core/log/log.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::relay {

namespace {

using frames::OpenErrorCode;

constexpr std::string_view kUnavailable = "relay_unavailable";

// The pointers are taken by value so that the coroutine's frame keeps both objects alive across
// the fingerprint read.
asio::awaitable<std::expected<RelayIdentity, LookupFailure>> look_up(
    std::shared_ptr<const net::CloudEndpoints> endpoints, std::shared_ptr<const identity::Identity> identity) {
  if (!endpoints || endpoints->speech_host.empty() || endpoints->speech_secret.empty()) {
    co_return std::unexpected(LookupFailure::stt_not_configured);
  }
  if (!identity) co_return std::unexpected(LookupFailure::fingerprint_unavailable);
  // Only the success of this read matters here: its value is not used, but without it no device id
  // is given out.
  const auto fingerprint = co_await identity->fingerprint();
  if (!fingerprint) co_return std::unexpected(LookupFailure::fingerprint_unavailable);
  co_return RelayIdentity{identity->device_id()};
}

void deny_lookup(const RelayTask& task, std::string_view req_id, LookupFailure failure) {
  switch (failure) {
    case LookupFailure::stt_not_configured:
      deny_and_answer(task, req_id, "mint:stt_not_configured", "stt_not_configured",
                      OpenErrorCode::stt_not_configured);
      return;
    case LookupFailure::fingerprint_unavailable:
      break;
  }
  deny_and_answer(task, req_id, "mint:fingerprint_unavailable", kUnavailable, OpenErrorCode::relay_unavailable);
}

// The code text tells the URL faults apart, while the error code in the answer is
// relay_unavailable for all of them.
void deny_url(const RelayTask& task, std::string_view req_id, std::string_view code_text) {
  deny_and_answer(task, req_id, "url", code_text, OpenErrorCode::relay_unavailable);
}

// The channel of a failed grant goes again: its registration first, then its outbound side.
void close_again(const RelayTask& task, ipc::transport::RelayChannel channel,
                 std::optional<ipc::channels::Notifier> close_notifier) {
  // The number is copied out first because the next statement moves the channel away; its inner
  // block ends the registration before the writer is asked to close.
  const std::uint32_t number = channel.channel;
  { const ipc::transport::RelayChannel dropped = std::move(channel); }
  const ipc::writer::WriterHandle writer = task.transport->writer();
  if (close_notifier) {
    writer.close_channel_notify(number, std::move(*close_notifier));
  } else {
    writer.close_channel(number);
  }
}

}  // namespace

IdentityLookup speech_identity(std::shared_ptr<const net::CloudEndpoints> endpoints,
                               std::shared_ptr<const identity::Identity> identity) {
  // Not a coroutine itself: it passes copies of its captures to look_up, so the awaitable does not
  // depend on this closure staying alive.
  return [endpoints = std::move(endpoints), identity = std::move(identity)] { return look_up(endpoints, identity); };
}

// The task is held by reference across the wait and must outlive the awaitable; the services are
// kept by the shared pointer.
asio::awaitable<std::optional<OpenedRelay>> open_relay(std::shared_ptr<const RelayOpenServices> services,
                                                       RelayTask& task, std::string req_id,
                                                       std::optional<ipc::channels::Notifier> close_notifier) {
  const std::shared_ptr<rt::Clock> clock = task.relay->clock;
  // Counted from admission, not from now: a request admitted at 10 s has until 14 s, so an open
  // that starts at 11 s has 3 s left.
  const rt::Instant deadline = rt::saturating_add(task.request.admitted_at, kGrantBudget);

  asio::awaitable<std::expected<RelayIdentity, LookupFailure>> lookup = services->identity();
  asio::awaitable<rt::WaitStatus> budget = clock->sleep_until(deadline);
  // Index 0 is the lookup and index 1 the timer.
  auto looked = co_await rt::select_biased(std::move(lookup), std::move(budget));
  // Stopped or cut while it looked: a lookup that still answered (a cut read answers a failure) is not acted on.
  const asio::cancellation_state cut = co_await asio::this_coro::cancellation_state;
  // Tested before the result is looked at, so that a stop also silences the timeout and lookup
  // errors below.
  if (task.stopped() || cut.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  if (looked.index() == 1) {
    deny_and_answer(task, req_id, "grant_budget", kUnavailable, OpenErrorCode::relay_unavailable);
    co_return std::nullopt;
  }
  const std::expected<RelayIdentity, LookupFailure>& identity = std::get<0>(looked);
  if (!identity) {
    deny_lookup(task, req_id, identity.error());
    co_return std::nullopt;
  }

  const auto query = relay_listen_query(task.request.listen_params);
  if (!query) {
    deny_url(task, req_id, "relay_listen_params_too_long");
    co_return std::nullopt;
  }
  // The endpoints must be set by now; a lookup made by speech_identity over the same endpoints has
  // already failed if they were null.
  const net::CloudEndpoints& endpoints = *services->endpoints;
  auto url = build_relay_url(endpoints.speech_host_text(), *query);
  if (!url) {
    deny_url(task, req_id,
             url.error() == RelayUrlFault::host_not_allowed ? "relay_host_not_allowed" : "relay_url_invalid");
    co_return std::nullopt;
  }
  auto headers = relay_request_headers(endpoints.speech_secret, identity->device_id, task.request.session_nonce,
                                       task.request.direction, task.request.stt_mode);
  if (!headers) {
    VQ_WARN_THROTTLED(*clock, kLogTarget, "relay open ws-construct failed", {"code", kUnavailable});
    answer_open_error(task, req_id, OpenErrorCode::relay_unavailable);
    co_return std::nullopt;
  }
  // The lookup can win the race with little time left, so the deadline is tested again before a
  // channel exists. Exactly at the deadline counts as late: 14 s on the clock against a deadline
  // of 14 s is denied. Nothing below suspends, and there is no later test.
  if (clock->now() >= deadline) {
    deny_and_answer(task, req_id, "grant_budget", kUnavailable, OpenErrorCode::relay_unavailable);
    co_return std::nullopt;
  }

  auto channel = task.transport->open_relay_channel();
  if (!channel) {
    VQ_WARN_THROTTLED(*clock, kLogTarget, "relay channel could not be opened");
    answer_open_error(task, req_id, OpenErrorCode::relay_unavailable);
    co_return std::nullopt;
  }
  // A stop that fired meanwhile: no grant, and the channel goes again unannounced.
  if (task.stopped()) {
    // The notifier goes along, so the writer can still use it when it closes this channel.
    close_again(task, std::move(*channel), std::move(close_notifier));
    co_return std::nullopt;
  }
  auto grant = ipc::frame::encode_message(ipc::frame::kControlChannel,
                                          frames::relay_open_grant_value(req_id, channel->channel));
  // A failed encoding skips the send, and an answer other than queued means the grant was not
  // taken. Both end the same way: the error is answered first, then the channel is closed.
  if (!grant || task.transport->writer().send_control_for_channel(std::move(*grant), channel->channel) !=
                    ipc::writer::SendCode::queued) {
    VQ_WARN_THROTTLED(*clock, kLogTarget, "relay-open-grant could not be queued");
    answer_open_error(task, req_id, OpenErrorCode::relay_unavailable);
    close_again(task, std::move(*channel), std::move(close_notifier));
    co_return std::nullopt;
  }
  // Ownership of the channel and the notifier passes to the caller here. The time is read after
  // the grant was queued, so it does not include the lookup.
  co_return OpenedRelay{RelayUpgradeRequest{std::move(*url), std::move(*headers)}, std::move(*channel),
                        std::move(close_notifier), clock->now()};
}

RelayOpen open_step(std::shared_ptr<const RelayOpenServices> services) {
  // open_relay takes its own copies of the services pointer and the request id, so the coroutine
  // needs only the task to stay alive.
  return [services = std::move(services)](RelayTask& task) {
    return open_relay(services, task, task.request.req_id, std::nullopt);
  };
}

}  // namespace desktop_core::bridge::relay
