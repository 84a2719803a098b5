#pragma once

// The one grant service of the bridge set: it asks the speech host for grants, keeps the current one, refreshes it
// 900 s before it runs out and lets concurrent callers share one request. Its tasks are services of the bridge
// scope, stopped by the drain; each holds the service weakly and ends quietly once it is gone.
//
//   auto service = EntitlementService::make({http, scope, identity, wall, clock, endpoints});
//   service->attach(*link);                                   // before any other bridge of the transport
//   auto token = co_await acquire(service, deadline, false);  // the tts and voice requests
//
// Log target desktop_core::bridge::entitlement.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/grant.hpp"
#include "core/bridge/entitlement/state.hpp"
#include "core/bridge/identity/identity.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/clock.hpp"
#include "core/store/config_store.hpp"

namespace desktop_core::bridge::entitlement {

namespace asio = boost::asio;

// The grant request's own bound, beside the caller's.
inline constexpr rt::Duration kRequestBound = std::chrono::seconds(3);

class EntitlementService : public std::enable_shared_from_this<EntitlementService> {
 public:
  struct Parts {
    std::shared_ptr<net::http::HttpPort> http;
    std::shared_ptr<const scope::BridgeScope> scope;
    std::shared_ptr<const identity::Identity> identity;
    std::shared_ptr<const store::config_store::WallClock> wall;
    std::shared_ptr<rt::Clock> clock;  // the monotonic instants: expiry, back-off, refresh and waits
    std::shared_ptr<const net::CloudEndpoints> endpoints;  // the speech host and its secret
  };

  // An empty state. Null parts get the null port, the system wall clock, the steady clock and empty endpoints;
  // the scope and the identity must be given.
  static std::shared_ptr<EntitlementService> make(Parts parts);

  struct Made;
  EntitlementService(const Made&, Parts parts);
  EntitlementService(const EntitlementService&) = delete;
  EntitlementService& operator=(const EntitlementService&) = delete;

  // Starts an attachment for the transport of `link`, ends it when the link is over, and spawns the prefetch.
  // Answers the attachment id.
  std::uint64_t attach(const bridges::TransportLink& link);

  // Runs `step(EntitlementState&, AfterUnlock&)` under the state lock, then fires and spawns what it left.
  template <class Step>
  decltype(auto) with_state(Step&& step) {
    AfterUnlock after;
    struct Finish {
      EntitlementService& service;
      AfterUnlock& after;
      ~Finish() { service.run_after(std::move(after)); }
    } finish{*this, after};
    std::lock_guard guard(lock_);
    return std::forward<Step>(step)(state_, after);
  }

  // Fires the replaced request's handle.
  static void cancel_superseded(const rt::CancelToken& cancel) { cancel.cancel(); }
  void spawn_request(StartRecord start);
  void spawn_request_and_refresh(std::optional<StartRecord> start, std::optional<RefreshTicket> refresh);

  // Under the lock: EntitlementState::drop_grant_if_current and published_grant (read with the service clock).
  void drop_grant_if_current(std::string_view token);
  std::optional<util::secret::SecretBytes> published_grant();

  const Parts& parts() const { return parts_; }

 private:
  void run_after(AfterUnlock after);

  const Parts parts_;
  std::mutex lock_;
  EntitlementState state_;  // guarded by lock_
};

// A copy of the token of a grant good for at least 300 more seconds, from the cache (unless `force`) or from a
// request joined or started, waiting at most until `deadline` and at most 3 s; none otherwise. The tts and the
// voice requests both call it.
asio::awaitable<std::optional<util::secret::SecretBytes>> acquire(std::shared_ptr<EntitlementService> service,
                                                                  rt::Instant deadline, bool force);

// The tasks, each owning what it was handed. Exposed for the tests' direct drive.
asio::awaitable<void> request_grant(std::weak_ptr<EntitlementService> service, StartRecord start);
asio::awaitable<void> refresh_task(std::weak_ptr<EntitlementService> service, RefreshTicket ticket);
asio::awaitable<void> prefetch_task(std::weak_ptr<EntitlementService> service, std::uint64_t change);

}  // namespace desktop_core::bridge::entitlement
