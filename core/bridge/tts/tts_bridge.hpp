#pragma once

// The text-to-speech bridge: the extension's tts-token-request, answered once each with a token from the API host
// ("/tts-token") or an error code, and its tts-usage reports, passed on to "/tts-usage" without an answer. Built
// once by the bridge set and attached to every new transport.
//
//   auto tts = std::make_shared<TtsBridge>(shared);
//   tts->attach(transport, link, scope);   // routes "tts-token-request", then "tts-usage"
//
// Log target desktop_core::bridge::tts; every line is a WARN through its own call site's throttle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/bridge/bridges/attached_transports.hpp"
#include "core/bridge/bridges/transport_link.hpp"
#include "core/bridge/entitlement/service.hpp"
#include "core/bridge/intake/reply_slot.hpp"
#include "core/bridge/pending_requests.hpp"
#include "core/bridge/scope/bridge_scope.hpp"
#include "core/bridge/slot_pool.hpp"
#include "core/ipc/transport.hpp"
#include "core/json/value.hpp"
#include "core/net/endpoints.hpp"
#include "core/net/http/port.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"
#include "core/store/config_store.hpp"
#include "core/util/secret.hpp"

namespace desktop_core::bridge::tts {

namespace asio = boost::asio;

inline constexpr std::string_view kLogTarget = "desktop_core::bridge::tts";
inline constexpr std::string_view kTokenPath = "/tts-token";
inline constexpr std::string_view kUsagePath = "/tts-usage";
inline constexpr std::uint64_t kTokenRequestsInFlight = 4;
inline constexpr std::uint64_t kUsageReportsInFlight = 4;
inline constexpr rt::Duration kRequestAllowance = std::chrono::seconds(8);
inline constexpr rt::Duration kAttemptAllowance = std::chrono::seconds(5);
inline constexpr rt::Duration kRetryMargin = std::chrono::seconds(1);
inline constexpr std::size_t kTokenBodyCap = 16384;
// The most the Date correction moves a token's expiry: one hour in milliseconds.
inline constexpr double kMaxCorrectedLifetimeMs = 3600000;

// The services of every attachment and task; read-only once made.
struct TtsShared {
  std::string device_id;
  std::shared_ptr<net::http::HttpPort> http;
  std::shared_ptr<entitlement::EntitlementService> entitlement;
  std::shared_ptr<const store::config_store::WallClock> wall;  // milliseconds since the Unix epoch
  std::shared_ptr<rt::Clock> clock;                            // the monotonic instants: deadlines and waits
  std::shared_ptr<const net::CloudEndpoints> endpoints;             // the API host and its secret
};

// A token request's one way to answer: the shared reply slot, "tts-token-response" its form.
using TokenReplySlot = intake::ReplySlot;

// "https://" + the API host + `path`, read as an absolute URL; none when that does not read.
std::optional<net::http::RequestUrl> tts_url(const net::CloudEndpoints& endpoints, std::string_view path);

// One token attempt's result, and the whole call's.
struct TokenOutcome {
  enum class Kind : std::uint8_t { token, refused_grant, http_status, bad_response, network, deadline };
  Kind kind = Kind::network;
  util::secret::SecretBytes access_token;  // token only
  double expires_at = 0;                   // token only: milliseconds since the epoch, on this machine's clock
  std::uint16_t status = 0;                // http_status only

  static TokenOutcome of(Kind kind) { return TokenOutcome{kind, {}, 0, 0}; }
};

// The reply code of an error outcome: "http_403", "http_" + the status, "bad_response", "network", "deadline".
std::string reply_code(const TokenOutcome& outcome);

// The token answer's expiry moved onto this machine's clock: when the Date header gave the server time and the
// expiry lies more than 0 and at most an hour after it, the receive time plus that span; else as sent.
double corrected_expiry(double expires_at, std::optional<double> server_ms, std::uint64_t received_ms);

// One attempt: POST "/tts-token" with the grant when one is given, bounded by the earlier of `deadline` and now
// plus 5 s.
asio::awaitable<TokenOutcome> request_token(std::shared_ptr<const TtsShared> shared,
                                            std::optional<std::string_view> grant, rt::Instant deadline,
                                            rt::CancelToken cancel);

// The grant wait, the attempt, and one more attempt with a forced fresh grant after a refused one when at least
// 1 s is left.
asio::awaitable<TokenOutcome> obtain_token(std::shared_ptr<const TtsShared> shared, rt::Instant deadline,
                                           rt::CancelToken cancel);

// Sends the token reply, or the error "deadline" for a token that came at or after the deadline; an error
// outcome is answered as it is.
void finish_token_request(TokenOutcome outcome, rt::Instant deadline, const rt::Clock& clock,
                          intake::ReplySlot& slot);

// At most one reply per request: the token reply, or {ok false, error: code}; "bad_response" when the reply
// cannot be encoded.
void send_token_reply(intake::ReplySlot& slot, const TokenOutcome& token);
void send_token_reply(intake::ReplySlot& slot, std::string_view code);

// The request task: obtain_token within the deadline (a passed deadline wins over an outcome ready in the
// same poll), then the one answer.
asio::awaitable<void> token_task(rt::Instant deadline, std::shared_ptr<const TtsShared> shared,
                                 intake::ReplySlot slot, rt::CancelToken cancel);

// The token requests of one transport: a gate of 4 and the pending ids.
struct TokenAttachment {
  std::shared_ptr<const TtsShared> shared;
  std::shared_ptr<bridges::TransportLink> link;
  std::weak_ptr<ipc::transport::Transport> transport;
  std::shared_ptr<SlotPool> in_flight = SlotPool::make(kTokenRequestsInFlight);
  PendingRequests pending;
};

// One admitted usage report, moved into its service.
struct UsageReport {
  std::optional<util::secret::SecretBytes> grant;  // the published grant at intake
  rt::Instant deadline;
  std::shared_ptr<const TtsShared> shared;
  PoolSlot permit;
  std::uint64_t chars = 0;
};

// Sends one report and logs how it failed; the answer is released unread.
asio::awaitable<void> report_usage(UsageReport report);

// Shared by the bridge set and every route handler; thread-safe.
class TtsBridge {
 public:
  explicit TtsBridge(std::shared_ptr<const TtsShared> shared);
  TtsBridge(const TtsBridge&) = delete;
  TtsBridge& operator=(const TtsBridge&) = delete;

  // Once per transport: registers "tts-token-request" and then "tts-usage" (which stays through the worker's
  // orderly exit, so a report that comes then is still sent). A second attach of a transport is a WARN.
  void attach(const std::shared_ptr<ipc::transport::Transport>& transport,
              const std::shared_ptr<bridges::TransportLink>& link,
              const std::shared_ptr<scope::BridgeScope>& scope);

  // The route handlers: they never wait, and never answer on the dispatch itself.
  static void on_token_request(TokenAttachment& at, const json::Value& message);
  static void on_usage(const std::shared_ptr<const TtsShared>& shared, const scope::BridgeScope& scope,
                       const std::shared_ptr<SlotPool>& usage_slots, const json::Value& message);

  const std::shared_ptr<SlotPool>& usage_slots() const { return usage_slots_; }

 private:
  const std::shared_ptr<const TtsShared> shared_;
  const std::shared_ptr<SlotPool> usage_slots_ = SlotPool::make(kUsageReportsInFlight);  // one for every link
  bridges::AttachedTransports attached_;
};

}  // namespace desktop_core::bridge::tts
