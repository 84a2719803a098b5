/*
 * Admits translate requests from one transport and decides what becomes of each: run as a fetch,
 * refused with an error, or dropped with a log line. The two slot pools make that choice,
 * in-flight first and refusal backlog second, and the slot taken travels with the pending id
 * inside the guard. An abort takes a separate path: it is parsed, then looked up in the registry
 * where the request handler put the fetch's token.
 */
#include "core/bridge/translate/stream/translate_bridge.hpp"

#include <optional>
#include <utility>

#include "core/bridge/intake/request_intake.hpp"
#include "core/bridge/translate/stream/fetch.hpp"
#include "core/ipc/dispatch.hpp"
#include "core/ipc/translate_stream_port.hpp"

namespace desktop_core::bridge::translate::stream {

namespace {

using log::Level;

intake::IntakeLines request_lines{
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "translate request with an over-long id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "invalid translate-fetch-request dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "duplicate translate request id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "translate request refused: too many in flight"},
};
intake::ThrottledLine over_backlog{{Level::WARN, kLogTarget, __FILE__, __LINE__},
                                   "translate request dropped: over the refusal backlog"};
// An abort is never pending and takes no slot: only its first two lines are ever written.
intake::IntakeLines abort_lines{
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "translate abort with an over-long id dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "invalid translate-fetch-abort dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "duplicate translate abort dropped"},
    {{Level::WARN, kLogTarget, __FILE__, __LINE__}, "translate abort dropped"},
};

// The allowance is the time a fetch gets in all; the resulting deadline comes back from the intake
// as taken->deadline.
const intake::IntakeRules request_rules{&request_lines, kFetchAllowance};

}  // namespace

std::shared_ptr<TranslateBridge> TranslateBridge::attach(std::shared_ptr<const TranslateServices> services,
                                                         std::shared_ptr<const bridges::TransportLink> link,
                                                         const std::shared_ptr<ipc::transport::Transport>& transport) {
  // The routes below hold the bridge by shared_ptr while the bridge holds the transport only
  // weakly, so the two do not keep each other alive in a cycle.
  auto bridge = std::make_shared<TranslateBridge>(std::move(services), std::move(link), transport);
  const auto& dispatcher = transport->dispatcher();
  dispatcher->register_route("translate-fetch-request", ipc::dispatch::Route::of([bridge](json::Value message) {
                               bridge->on_fetch_request(message);
                             }));
  dispatcher->register_route("translate-fetch-abort", ipc::dispatch::Route::of([bridge](json::Value message) {
                               bridge->on_abort(message);
                             }));
  return bridge;
}

TranslateBridge::TranslateBridge(std::shared_ptr<const TranslateServices> services,
                                 std::shared_ptr<const bridges::TransportLink> link,
                                 std::weak_ptr<ipc::transport::Transport> transport)
    : services_(std::move(services)), link_(std::move(link)), transport_(std::move(transport)) {}

void TranslateBridge::on_fetch_request(const json::Value& message) {
  const rt::Clock& clock = *services_->clock;
  auto taken = intake::take_in<ipc::wire::TranslateFetchRequest>(message, request_rules, clock, *link_, transport_,
                                                              pending_);
  if (!taken) return;
  ipc::writer::TranslateStreamPort writer(taken->transport->writer());
  // Only the writer port is needed from here on, so the strong reference to the transport is given
  // up before any work starts.
  taken->transport.reset();
  if (std::optional<PoolSlot> permit = in_flight_->try_take()) {
    // A child of the link's end token: the transport's end stops the fetch, the drain of the services does not.
    rt::CancelToken token = link_->end_token().child();
    // Registered before the task is spawned, so an abort handled after this request finds the
    // token even if the fetch has not run yet. The registry, the guard and the fetch each get the
    // token.
    AbortRegistration registration = aborts_->add(std::string(taken->entry.id()), token);
    FetchGuard guard(std::move(registration), std::move(writer), token,
                     FetchRelease{std::move(*permit), std::move(taken->entry)});
    link_->spawn_task(fetch(std::move(taken->request), std::move(guard), std::move(token), taken->deadline,
                            services_));
    return;
  }
  // Reached with all in-flight slots taken. The refusal takes a slot too, because its error
  // message occupies the writer until it is written; this bounds how many refusals can pile up.
  if (std::optional<PoolSlot> permit = refusal_backlog_->try_take()) {
    request_lines.too_many.warn(clock);
    // No registration and a fresh token, since there is no fetch to abort. The guard goes at the
    // return, which hands the backlog slot and the id to the writer.
    FetchGuard guard(std::nullopt, std::move(writer), rt::CancelToken(),
                     FetchRelease{std::move(*permit), std::move(taken->entry)});
    guard.fail("too_many_requests");
    return;
  }
  // Both pools are full. With 16 fetches and 32 refusals still unwritten, the 49th request gets no
  // reply, only this line, and its id is released here because no guard took it over.
  over_backlog.warn(clock);
  taken->entry.release();
}

TranslateMember::TranslateMember(TranslateServices services) {
  // Filled in once here, because the request handler dereferences the clock and the fetch
  // dereferences the endpoints without a null check.
  if (!services.endpoints) services.endpoints = std::make_shared<const net::CloudEndpoints>();
  if (!services.clock) services.clock = rt::steady_clock();
  services_ = std::make_shared<const TranslateServices>(std::move(services));
}

void TranslateMember::attach(const std::shared_ptr<bridges::TransportLink>& link,
                             const std::shared_ptr<ipc::transport::Transport>& transport) {
  // The returned pointer is dropped on purpose: the two registered routes hold the bridge.
  TranslateBridge::attach(services_, link, transport);
}

void TranslateBridge::on_abort(const json::Value& message) {
  std::optional<ipc::wire::BridgeRequest> parsed = intake::parse_checked(message, abort_lines, *services_->clock);
  if (!parsed) return;
  // The parser yields a variant of bridge requests, so a well-formed message of another kind can
  // get this far; it is logged as invalid and cancels nothing.
  const auto* abort = std::get_if<ipc::wire::TranslateFetchAbort>(&*parsed);
  if (abort == nullptr) {
    abort_lines.invalid.warn(*services_->clock);
    return;
  }
  // Acts only on a fetch registered now. An abort that comes before its request, or after the
  // fetch ended, is not remembered.
  aborts_->abort(abort->id);
}

}  // namespace desktop_core::bridge::translate::stream
