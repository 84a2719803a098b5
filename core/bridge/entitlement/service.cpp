/*
 * Obtains grants over HTTP and hands their tokens to callers, sharing one request among callers
 * that want the same key. acquire answers from the cache or waits on the channel of a request that
 * request_grant carries out; prefetch_task and refresh_task start such requests ahead of need.
 * State is touched through with_state, and run_after then fires cancels and spawns tasks outside
 * the lock. An attach or detach can come during an await, so the coroutines carry a change counter
 * value across it and compare it under the lock before they store or publish a grant.
 */
#include "core/bridge/entitlement/service.hpp"

#include <chrono>
#include <expected>
#include <limits>
#include <string>
#include <variant>

#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/identity/wait_published.hpp"
#include "core/log/log.hpp"
#include "core/net/http/exchange.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::entitlement {

namespace {

using namespace std::chrono_literals;
using Outcome = std::expected<GrantBody, GrantFailure>;
using Kind = GrantFailure::Kind;

constexpr std::string_view kPath = "/v1/entitlement";
constexpr int kAttempts = 3;

std::uint64_t saturating_ms(std::uint64_t seconds) {
  // Tested by division first, as the product could wrap: 3600 becomes 3600000, while a value above
  // 2^64 / 1000 is held at the maximum.
  return seconds > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                      : seconds * 1000;
}

Kind send_failure(net::http::HttpFailure failure) {
  return failure == net::http::HttpFailure::timeout ? Kind::timeout : Kind::network;
}

Kind read_failure(net::http::HttpFailure failure) {
  switch (failure) {
    case net::http::HttpFailure::too_large: return Kind::bad_response;
    case net::http::HttpFailure::timeout: return Kind::timeout;
    default: return Kind::network;
  }
}

// The exchange of steps 2 to 5: the POST, the body and the answer check.
asio::awaitable<Outcome> exchange(const EntitlementService::Parts& parts, const rt::CancelToken& cancel) {
  const net::http::RequestUrl url = parts.endpoints->speech_url(kPath);
  if (url.host.empty()) co_return std::unexpected(GrantFailure::of(Kind::network));
  net::http::HeaderMap headers;
  if (!http::identity_header_map(parts.endpoints->speech_secret, parts.identity->device_id(), headers)) {
    co_return std::unexpected(GrantFailure::of(Kind::network));
  }
  net::http::RequestBounds bounds{cancel, rt::saturating_add(parts.clock->now(), kRequestBound), parts.clock};
  net::http::CloudRequest request{"POST", url, std::move(headers), std::nullopt};
  auto sent = co_await parts.http->send(std::move(request), bounds);
  if (!sent) co_return std::unexpected(GrantFailure::of(send_failure(sent.error())));
  if (sent->status != 200) co_return std::unexpected(GrantFailure::of_status(sent->status));
  auto body = co_await net::http::read_secret_body(std::move(*sent), kAnswerCap);
  if (!body) co_return std::unexpected(GrantFailure::of(read_failure(body.error())));
  std::optional<GrantBody> grant = parse_grant_answer(body->view());
  if (!grant) co_return std::unexpected(GrantFailure::of(Kind::bad_response));
  co_return std::move(*grant);
}

void log_outcome(const Outcome& outcome) {
  if (outcome) {
    VQ_INFO(kLogTarget, "entitlement obtained", {"status", std::uint64_t{200}});
    return;
  }
  const std::string status = outcome.error().display();
  VQ_WARN(kLogTarget, "entitlement refused", {"status", status});
}

// A status failure such as 503 counts as an answer and is logged with its code. A timeout, a
// network fault or a bad response carries no code in the failure and gets only the debug line.
void log_dropped_answer(bool drained, const Outcome& outcome) {
  if (drained) {
    VQ_DEBUG(kLogTarget, "entitlement request cancelled by the drain");
  } else if (outcome || outcome.error().kind == Kind::status) {
    const std::uint64_t status = outcome ? 200 : outcome.error().status;
    VQ_INFO(kLogTarget, "entitlement answer dropped", {"status", status}, {"superseded", true});
  } else {
    VQ_DEBUG(kLogTarget, "entitlement request cancelled", {"superseded", true});
  }
}

// Ends a request that stops before its commit, also when the drain cuts it at an await: a request that had
// reached its outcome logs the dropped answer; the in-flight entry is cleared and the waiters get an empty answer.
// Nothing happens once the service is gone.
class RequestEnd {
 public:
  // Holds `start` by reference, so the record must outlive this object. In request_grant it is a
  // coroutine parameter, which is destroyed after the locals.
  RequestEnd(std::weak_ptr<EntitlementService> service, StartRecord& start)
      : service_(std::move(service)), start_(start) {}
  RequestEnd(const RequestEnd&) = delete;
  RequestEnd& operator=(const RequestEnd&) = delete;
  ~RequestEnd() {
    if (!done_) drop();
  }

  void reached(Outcome outcome) { outcome_.emplace(std::move(outcome)); }
  // Logs the dropped answer and finishes the request.
  void drop() {
    done_ = true;
    const std::shared_ptr<EntitlementService> service = service_.lock();
    if (!service) return;
    if (outcome_) log_dropped_answer(service->parts().scope->drain_signal().is_cancelled(), *outcome_);
    service->with_state([this](EntitlementState& state, AfterUnlock&) {
      state.finish_request(start_.id, start_.answer);
    });
  }
  // Disarms the destructor, which would otherwise log a dropped answer and write an empty one
  // after the grant.
  void committed() { done_ = true; }

 private:
  std::weak_ptr<EntitlementService> service_;
  StartRecord& start_;
  std::optional<Outcome> outcome_;
  bool done_ = false;
};

// Both expiries count from when the answer came: 600 seconds at wall reading 1000000 gives
// expires_at 1600000, and the monotonic expiry lies the same 600 seconds after `instant`.
GrantRef make_grant(GrantBody body, std::uint64_t wall_ms, rt::Instant instant) {
  const std::uint64_t ms = saturating_ms(body.expires_in);
  auto grant = std::make_shared<Grant>();
  grant->token = std::move(body.token);
  grant->expiry = rt::saturating_add(instant, std::chrono::milliseconds(ms));
  grant->expires_at = saturating_sum(wall_ms, ms);
  return grant;
}

}  // namespace

// Complete only in this source file, so other code cannot build one and must go through make,
// while make_shared can still call the public constructor.
struct EntitlementService::Made {};

std::shared_ptr<EntitlementService> EntitlementService::make(Parts parts) {
  // parts_ is const and later code uses these pointers without a null check, so the defaults have
  // to be in place before construction.
  if (!parts.http) parts.http = net::http::HttpPort::null_object();
  if (!parts.wall) parts.wall = store::config_store::system_wall_clock();
  if (!parts.clock) parts.clock = rt::steady_clock();
  if (!parts.endpoints) parts.endpoints = std::make_shared<const net::CloudEndpoints>();
  return std::make_shared<EntitlementService>(Made{}, std::move(parts));
}

EntitlementService::EntitlementService(const Made&, Parts parts) : parts_(std::move(parts)) {}

std::uint64_t EntitlementService::attach(const bridges::TransportLink& link) {
  std::uint64_t id = 0;
  const std::uint64_t change =
      with_state([&id](EntitlementState& state, AfterUnlock& after) {
        const std::uint64_t value = state.attach(after);
        id = state.attachment.id;
        return value;
      });
  std::weak_ptr<EntitlementService> weak = weak_from_this();
  // The callback holds the service weakly, so a link does not keep it alive. It passes the id
  // because a newer attach may have come: if this link got id 3 and the current one is 7, detach
  // leaves the state alone.
  link.on_over([weak, id] {
    if (const auto service = weak.lock()) {
      service->with_state([id](EntitlementState& state, AfterUnlock& after) { state.detach(id, after); });
    }
  });
  parts_.scope->spawn_service(prefetch_task(std::move(weak), change), scope::StopChoice::drain);
  return id;
}

void EntitlementService::spawn_request(StartRecord start) {
  parts_.scope->spawn_service(request_grant(weak_from_this(), std::move(start)), scope::StopChoice::drain);
}

void EntitlementService::spawn_request_and_refresh(std::optional<StartRecord> start,
                                                   std::optional<RefreshTicket> refresh) {
  if (start) spawn_request(std::move(*start));
  if (refresh) {
    parts_.scope->spawn_service(refresh_task(weak_from_this(), std::move(*refresh)), scope::StopChoice::drain);
  }
}

// Reached from the destructor of Finish in with_state. The lock guard is declared after Finish and
// so released before it, which matters as lock_ is not recursive and work started here may call
// with_state again.
void EntitlementService::run_after(AfterUnlock after) {
  for (const rt::CancelToken& cancel : after.fire) cancel_superseded(cancel);
  spawn_request_and_refresh(std::move(after.start), std::move(after.refresh));
}

void EntitlementService::drop_grant_if_current(std::string_view token) {
  with_state([token](EntitlementState& state, AfterUnlock& after) { state.drop_grant_if_current(token, after); });
}

std::optional<util::secret::SecretBytes> EntitlementService::published_grant() {
  const std::uint64_t now_ms = parts_.wall->now_ms();
  return with_state([now_ms](EntitlementState& state, AfterUnlock&) { return state.published_grant(now_ms); });
}

asio::awaitable<void> request_grant(std::weak_ptr<EntitlementService> weak, StartRecord start) {
  std::optional<EntitlementService::Parts> parts;
  // A copy of the parts keeps the ports and clocks alive through the awaits without holding the
  // service itself.
  if (const auto service = weak.lock()) parts.emplace(service->parts());
  if (!parts) co_return;
  RequestEnd end(weak, start);

  Outcome outcome = co_await exchange(*parts, start.cancel);
  // Taken before the fingerprint read, so that time spent there counts against the grant's life
  // and the retry delay.
  const std::uint64_t outcome_ms = parts->wall->now_ms();
  const rt::Instant outcome_at = parts->clock->now();
  end.reached(outcome);
  if (start.cancel.is_cancelled()) co_return end.drop();
  log_outcome(outcome);

  auto fingerprint = co_await rt::cut(start.cancel, parts->identity->fingerprint());
  if (!fingerprint) co_return end.drop();
  // The identity may have changed while the request was out. A grant is kept only under the key it
  // was started for, and a fingerprint that cannot be read counts as changed.
  const bool identity_changed = !fingerprint->has_value() || **fingerprint != start.key;

  const std::uint64_t fresh_ms = parts->wall->now_ms();
  const rt::Instant fresh_at = parts->clock->now();
  const auto service = weak.lock();
  if (!service) {
    end.committed();
    co_return;
  }
  // Starts out written and empty, so each early return in the step below releases the waiters
  // without a grant.
  GrantAnswer answer{true, nullptr};
  service->with_state([&](EntitlementState& state, AfterUnlock& after) {
    // A newer request may have taken the entry, which must then stay. This request's own entry
    // goes before the other checks, so that a discarded outcome does not leave callers joining a
    // finished request.
    const bool current = state.in_flight && state.in_flight->id == start.id;
    if (current) state.in_flight.reset();
    if (!current || state.change != start.change || identity_changed) return;
    if (!outcome) {
      // acquire starts nothing for this key until then, unless an attach or detach comes first: a
      // failure at 100 s blocks until 160 s. A changed identity, handled above, leaves no such
      // record.
      const rt::Instant retry_at =
          rt::saturating_add(outcome_at, std::chrono::milliseconds(outcome.error().retry_delay_ms));
      state.failure = EntitlementState::Failure{start.key, retry_at, start.change};
      return;
    }
    GrantRef grant = make_grant(std::move(*outcome), outcome_ms, outcome_at);
    if (fresh_ms >= grant->expires_at || fresh_at >= grant->expiry) return;
    state.cached = EntitlementState::Cached{start.key, grant};
    state.failure.reset();
    state.publish_grant(grant);
    // Must follow the store, as schedule_refresh reads `cached`. A 3600 second grant gets a timer
    // due 2700 seconds after its answer; a 600 second one gets none, its refresh point being past
    // already.
    after.refresh = state.schedule_refresh(fresh_ms, fresh_at, after);
    answer.grant = std::move(grant);
  });
  end.committed();
  start.answer.send(std::move(answer));
}

asio::awaitable<void> refresh_task(std::weak_ptr<EntitlementService> weak, RefreshTicket ticket) {
  // Only the clock is held during the sleep, so a waiting timer does not keep the service alive.
  std::shared_ptr<rt::Clock> clock;
  if (const auto service = weak.lock()) clock = service->parts().clock;
  if (!clock) co_return;
  const rt::Instant due = rt::saturating_add(clock->now(), ticket.delay);
  const auto won = co_await rt::select_biased(ticket.cancel.cancelled(), clock->sleep_until(due));
  if (won.index() == 0 || std::get<1>(won) != rt::WaitStatus::ready) co_return;

  std::shared_ptr<const identity::Identity> identity;
  {
    const auto service = weak.lock();
    if (!service) co_return;
    const bool go_on = service->with_state([&ticket](EntitlementState& state, AfterUnlock&) {
      // A newer timer may have replaced this one, and its entry must stay.
      if (!state.refresh || state.refresh->id != ticket.timer_id) return false;
      if (state.change != ticket.change || !state.attachment.present) {
        state.refresh.reset();
        return false;
      }
      return true;
    });
    if (!go_on) co_return;
    identity = service->parts().identity;
  }
  auto fingerprint = co_await identity->fingerprint();
  const auto service = weak.lock();
  if (!service) co_return;
  if (!fingerprint) {
    service->with_state([&ticket](EntitlementState& state, AfterUnlock&) {
      state.clear_timer_if_current(ticket.timer_id);
    });
    co_return;
  }
  const rt::CancelToken drain = service->parts().scope->drain_signal();
  service->with_state([&](EntitlementState& state, AfterUnlock& after) {
    if (!state.refresh || state.refresh->id != ticket.timer_id) return;
    state.refresh.reset();
    // The grant may have been dropped meanwhile, or the identity may have a new key; then no
    // request is made. The returned channel is unused because request_grant stores the result
    // itself.
    if (state.change == ticket.change && state.cached && state.cached->key == *fingerprint) {
      state.join_or_start(ticket.change, *fingerprint, drain, after);
    }
  });
}

asio::awaitable<void> prefetch_task(std::weak_ptr<EntitlementService> weak, std::uint64_t change) {
  std::shared_ptr<const identity::Identity> identity;
  // A build without the speech service could never send the request: no fingerprint read, no line.
  if (const auto service = weak.lock(); service && service->parts().endpoints->speech_configured()) {
    identity = service->parts().identity;
  }
  if (!identity) co_return;
  auto fingerprint = co_await identity->fingerprint();
  if (!fingerprint) co_return;
  const auto service = weak.lock();
  if (!service) co_return;
  const std::uint64_t now_ms = service->parts().wall->now_ms();
  const rt::Instant now = service->parts().clock->now();
  const rt::CancelToken drain = service->parts().scope->drain_signal();
  service->with_state([&](EntitlementState& state, AfterUnlock& after) {
    if (state.change != change) return;
    // attach cancels the timer but keeps the cached grant, so a new attachment with a fresh one
    // needs just a new timer and no request.
    if (state.fresh_for(*fingerprint, now_ms, now)) {
      after.refresh = state.schedule_refresh(now_ms, now, after);
      return;
    }
    state.join_or_start(change, *fingerprint, drain, after);
  });
}

asio::awaitable<std::optional<util::secret::SecretBytes>> acquire(std::shared_ptr<EntitlementService> service,
                                                                  rt::Instant deadline, bool force) {
  const EntitlementService::Parts& parts = service->parts();
  if (!parts.endpoints->speech_configured()) co_return std::nullopt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Noted before the await so that the step below can tell whether an attach or detach came
    // while the fingerprint was read.
    const std::uint64_t change =
        service->with_state([](EntitlementState& state, AfterUnlock&) { return state.change; });
    if (parts.clock->now() >= deadline) co_return std::nullopt;
    auto read = co_await rt::select_biased(parts.identity->fingerprint(), parts.clock->sleep_until(deadline));
    if (read.index() != 0 || !std::get<0>(read)) co_return std::nullopt;
    const std::string key = std::move(*std::get<0>(read));
    const std::uint64_t now_ms = parts.wall->now_ms();
    const rt::Instant now = parts.clock->now();

    enum class Next : std::uint8_t { retry, none, cached, wait };
    std::optional<util::secret::SecretBytes> token;
    std::optional<rt::WatchReceiver<GrantAnswer>> answer;
    rt::Instant wait_until = now;
    const Next next = service->with_state([&](EntitlementState& state, AfterUnlock& after) {
      if (state.change != change) return Next::retry;
      // `force` passes over the cache only: the retry delay still holds and a matching request in
      // flight is still joined.
      if (!force) {
        if (GrantRef grant = state.fresh_for(key, now_ms, now)) {
          state.publish_grant(grant);
          token = grant->token;
          return Next::cached;
        }
      }
      if (state.failure && state.failure->change == change && state.failure->key == key &&
          now < state.failure->retry_at) {
        return Next::none;
      }
      // With 5 s to the deadline the wait is 3 s, with 2 s it is 2 s.
      const rt::Duration budget = std::min(rt::remaining(now, deadline), kRequestBound);
      if (budget <= rt::Duration::zero()) return Next::none;
      wait_until = now + budget;
      answer.emplace(state.join_or_start(change, key, parts.scope->drain_signal(), after));
      return Next::wait;
    });
    switch (next) {
      case Next::retry: continue;
      case Next::none: co_return std::nullopt;
      case Next::cached: co_return std::move(token);
      case Next::wait: break;
    }
    auto written = [](const GrantAnswer& value) { return value.written; };
    // A wait that runs out does not cancel the request, which goes on for its other waiters and
    // may still fill the cache.
    auto got = co_await identity::wait_published(*answer, written, wait_until, *parts.clock);
    if (!got || !got->grant) co_return std::nullopt;
    const GrantRef grant = std::move(got->grant);
    const bool current = service->with_state([&](EntitlementState& state, AfterUnlock&) {
      // An attach or detach during the wait makes this a grant of an earlier attachment, so it is
      // neither published nor handed out.
      if (state.change != change) return false;
      state.publish_grant(grant);
      return true;
    });
    if (!current) co_return std::nullopt;
    co_return grant->token;
  }
  co_return std::nullopt;
}

}  // namespace desktop_core::bridge::entitlement
