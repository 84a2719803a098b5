/*
 * Decides which grant is usable, whether a request is joined or started, and when the refresh
 * timer is due. Steps change the shared fields and leave cancels, starts and tickets for the
 * caller to act on. The change counter ties requests, failures and timers to one attachment, while
 * ids from one ticket sequence tell a current entry from a replaced one. The cached grant's
 * remaining life is tested on the wall clock and the monotonic clock alike.
 */
#include "core/bridge/entitlement/state.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <span>

namespace desktop_core::bridge::entitlement {

namespace {

using namespace std::chrono_literals;

// The refresh and spare spans each appear twice, in wall milliseconds and as a monotonic duration;
// a change to one needs the same change to its twin.
constexpr std::uint64_t kRefreshBeforeMs = 900000;
constexpr rt::Duration kRefreshBefore = 900s;
constexpr std::uint64_t kSpareMs = 300000;
constexpr rt::Duration kSpare = 300s;
constexpr std::uint64_t kPublishedGraceMs = 900000;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::uint64_t EntitlementState::attach(AfterUnlock& after) {
  attachment = {next_ticket(), true};
  // The cached grant stays for reuse. A request in flight also stays, but the moved counter keeps
  // it from being joined and its result from being stored.
  published.reset();
  ++change;
  failure.reset();
  cancel_refresh_timer(after);
  return change;
}

void EntitlementState::detach(std::uint64_t id, AfterUnlock& after) {
  if (!attachment.present || attachment.id != id) return;
  // The published grant is left in place, so published_grant can still answer after the transport
  // is gone.
  attachment.present = false;
  ++change;
  failure.reset();
  cancel_refresh_timer(after);
}

rt::WatchReceiver<GrantAnswer> EntitlementState::join_or_start(std::uint64_t change_value, const std::string& key,
                                                               const rt::CancelToken& drain, AfterUnlock& after) {
  if (in_flight && in_flight->change == change_value && in_flight->key == key && !in_flight->answer.sender_gone()) {
    return in_flight->answer;
  }
  const std::uint64_t id = next_ticket();
  auto [sender, receiver] = rt::make_watch<GrantAnswer>({});
  rt::CancelToken derived = drain.child();
  rt::CancelToken cancel = derived.child();
  // Waiters of the replaced request stay on its channel: they get its empty answer when it ends.
  if (in_flight) after.fire.push_back(in_flight->cancel);
  in_flight = InFlight{key, receiver, cancel, id, change_value};
  after.start.emplace(StartRecord{key, std::move(sender), std::move(derived), std::move(cancel), id, change_value});
  return receiver;
}

void EntitlementState::finish_request(std::uint64_t id, rt::WatchSender<GrantAnswer>& answer) {
  // A replaced request must not clear its successor's entry, yet its own waiters still get their
  // answer.
  if (in_flight && in_flight->id == id) in_flight.reset();
  answer.send(GrantAnswer{true, nullptr});
}

std::optional<RefreshTicket> EntitlementState::schedule_refresh(std::uint64_t now_ms, rt::Instant now,
                                                                AfterUnlock& after) {
  cancel_refresh_timer(after);
  if (!attachment.present || !cached) return std::nullopt;
  const Grant& grant = *cached->grant;
  const std::uint64_t e = grant.expires_at;
  // The first test keeps this unsigned subtraction from wrapping, the second the one for
  // wall_left.
  if (e < kRefreshBeforeMs || e - kRefreshBeforeMs < now_ms) return std::nullopt;
  if (grant.expiry < rt::Instant::min() + kRefreshBefore) return std::nullopt;
  const rt::Instant point = grant.expiry - kRefreshBefore;
  if (point < now) return std::nullopt;
  const rt::Duration wall_left = std::chrono::milliseconds(e - kRefreshBeforeMs - now_ms);
  // The clock with less time left decides: 2700 s on one and 2600 s on the other gives 2600 s.
  const rt::Duration delay = std::min(point - now, wall_left);
  if (delay <= rt::Duration::zero()) return std::nullopt;
  const std::uint64_t id = next_ticket();
  rt::CancelToken cancel;
  refresh = Timer{cancel, id};
  return RefreshTicket{id, change, std::move(cancel), delay};
}

void EntitlementState::cancel_refresh_timer(AfterUnlock& after) {
  if (refresh) after.fire.push_back(refresh->cancel);
  refresh.reset();
}

void EntitlementState::clear_timer_if_current(std::uint64_t timer_id) {
  if (refresh && refresh->id == timer_id) refresh.reset();
}

void EntitlementState::publish_grant(const GrantRef& grant) {
  if (attachment.present) published = grant;
}

GrantRef EntitlementState::fresh_for(const std::string& key, std::uint64_t now_ms, rt::Instant now) const {
  if (!cached || cached->key != key) return nullptr;
  const Grant& grant = *cached->grant;
  // Exactly 300 s left is not enough: with expires_at 1000000, a reading of 699999 passes and
  // 700000 does not.
  if (grant.expires_at < kSpareMs || now_ms >= grant.expires_at - kSpareMs) return nullptr;
  if (grant.expiry < rt::Instant::min() + kSpare || now >= grant.expiry - kSpare) return nullptr;
  return cached->grant;
}

void EntitlementState::drop_grant_if_current(std::string_view token, AfterUnlock& after) {
  if (!cached || !util::secret::equal_bytes(cached->grant->token.bytes(), bytes_of(token))) return;
  cached.reset();
  cancel_refresh_timer(after);
}

std::optional<util::secret::SecretBytes> EntitlementState::published_grant(std::uint64_t now_ms) {
  if (!published) return std::nullopt;
  // With expires_at 1000000 the token is still given at 1899999 and no longer at 1900000.
  if (now_ms < saturating_sum(published->expires_at, kPublishedGraceMs)) return published->token;
  published.reset();
  return std::nullopt;
}

}  // namespace desktop_core::bridge::entitlement
