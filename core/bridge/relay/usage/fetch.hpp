#pragma once

// The one read of the user's speech usage from the speech host, and the service step that runs it inside the
// bridge scope: the service's stop signal first, then the fetch under a deadline timer.
//
//   UsageFetchState state{http, endpoints, device_id, clock};
//   ServiceOutcome out = co_await usage_service(stop, deadline, std::move(state));

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/ui/dashboard_state.hpp"

namespace desktop_core::bridge::relay::usage {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::relay::usage";
inline constexpr std::string_view kUsagePath = "/v1/usage/self";
// The longest answer body read, as for the cloud's other small answers; a longer one is no figure.
inline constexpr std::size_t kUsageBodyCap = 16384;

using ui::UsageAnswer;

// What one fetch needs; the endpoints and the port are shared, never null.
struct UsageFetchState {
  std::shared_ptr<net::http::HttpPort> http;
  std::shared_ptr<const net::CloudEndpoints> endpoints;
  std::string device_id;
  std::shared_ptr<rt::Clock> clock = rt::steady_clock();
};

// GET "https://" + the speech host + "/v1/usage/self" with x-app-secret (the speech secret) and x-device-id and no
// body, its answer read whole up to 16384 bytes. A figure for 200 with a record; unauthorized for 401 and 403;
// unavailable for any other status, a redirect, a network failure, the token or the deadline, a body over the
// cap or one that is no record, and when the identity headers cannot be built. Logs INFO "speech usage read"
// with the outcome ("figure", "unauthorized", "unavailable") and, when unavailable, its cause; nothing of the
// answer itself.
asio::awaitable<UsageAnswer> fetch_usage(UsageFetchState state, rt::CancelToken cancel,
                                         rt::Instant deadline);

// How one run of the service ended.
enum class ServiceEnd : std::uint8_t {
  stopped,    // the stop signal fired first; the fetch was dropped unfinished (or never started)
  timed_out,  // the deadline passed before the fetch answered
  answered,   // the fetch's answer is in `answer`
};

struct ServiceOutcome {
  ServiceEnd end = ServiceEnd::stopped;
  UsageAnswer answer;  // unavailable unless answered
};

// The service: stopped at once when `stop` has fired; otherwise the fetch starts and is raced, in this order of
// preference, against `stop` and a timer for `deadline` on the state's clock. The fetch's own bounds are the same
// token and deadline, so a cut fetch closes its connection.
asio::awaitable<ServiceOutcome> usage_service(rt::CancelToken stop, rt::Instant deadline, UsageFetchState state);

}  // namespace desktop_core::bridge::relay::usage
