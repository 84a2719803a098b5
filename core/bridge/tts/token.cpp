// The token call of one tts-token-request: the grant waits, the attempts with the one retry after a refused
// grant, the answer checks and the clock correction, and the single reply.

#include <algorithm>
#include <string>
#include <utility>

#include "core/bridge/frames/reply.hpp"
#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/intake/request_task.hpp"
#include "core/bridge/tts/answers.hpp"
#include "core/bridge/tts/tts_bridge.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/url.hpp"

namespace desktop_core::bridge::tts {

namespace {

using Kind = TokenOutcome::Kind;
using net::http::HttpFailure;

// timeout and cancelled mean the request's time ran out (or its link ended); the rest is the network's.
Kind failure_kind(HttpFailure failure) {
  return failure == HttpFailure::timeout || failure == HttpFailure::cancelled ? Kind::deadline : Kind::network;
}

// The view borrows the grant's bytes, so the optional passed in must outlive the attempt that uses
// it; obtain_token keeps both of its grants in its coroutine frame for this.
std::optional<std::string_view> view_of(const std::optional<util::secret::SecretBytes>& grant) {
  if (!grant) return std::nullopt;
  return grant->view();
}

}  // namespace

// The parse serves only as a check that the configured host text gives a URL with a host; its
// result is thrown away and the URL itself comes from the endpoints. None makes the attempt end as
// a network failure before anything is sent.
std::optional<net::http::RequestUrl> tts_url(const net::CloudEndpoints& endpoints, std::string_view path) {
  const auto parsed = net::url::parse("https://" + endpoints.api_host_text() + std::string(path));
  if (!parsed || !parsed->host()) return std::nullopt;
  return endpoints.api_url(path);
}

// A refused grant and a plain 403 read the same to the extension, "http_403"; the difference
// matters only to the retry in obtain_token. A 503 gives "http_503". The token kind has no code of
// its own, and finish_token_request does not ask for one.
std::string reply_code(const TokenOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::refused_grant: return "http_403";
    case Kind::http_status: return "http_" + std::to_string(outcome.status);
    case Kind::bad_response: return "bad_response";
    case Kind::deadline: return "deadline";
    case Kind::network:
    case Kind::token: break;
  }
  return "network";
}

// Moves the expiry from the service's clock to the local one by keeping the lifetime. With
// expires_at 900000, server_ms 300000 and received_ms 310000 the lifetime is 600000 and the result
// 910000, provided the lifetime is within the maximum.
double corrected_expiry(double expires_at, std::optional<double> server_ms, std::uint64_t received_ms) {
  if (!server_ms) return expires_at;
  const double lifetime = expires_at - *server_ms;
  // Without a believable lifetime the service's own value stands. The negated test also sends a
  // NaN this way, which two plain comparisons joined by "or" would let through.
  if (!(lifetime > 0 && lifetime <= kMaxCorrectedLifetimeMs)) return expires_at;
  return static_cast<double>(received_ms) + lifetime;
}

asio::awaitable<TokenOutcome> request_token(std::shared_ptr<const TtsShared> shared,
                                            std::optional<std::string_view> grant, rt::Instant deadline,
                                            rt::CancelToken cancel) {
  const rt::Instant now = shared->clock->now();
  // The attempt ends at its own allowance or at the request's deadline, whichever comes first, so
  // a retry cannot outlast the request.
  const rt::Instant attempt_deadline = std::min(deadline, rt::saturating_add(now, kAttemptAllowance));
  if (attempt_deadline <= now || cancel.is_cancelled()) co_return TokenOutcome::of(Kind::deadline);
  std::optional<net::http::HeaderMap> headers = http::cloud_headers(*shared->endpoints, shared->device_id, grant);
  std::optional<net::http::RequestUrl> url = tts_url(*shared->endpoints, kTokenPath);
  if (!headers || !url) co_return TokenOutcome::of(Kind::network);

  net::http::CloudRequest request{"POST", std::move(*url), std::move(*headers),
                                  net::http::WipingBytes(std::string_view("{}"))};
  // Every awaited call is made before its co_await: g++ 12 destroys a temporary argument inside a co_await
  // expression twice, which a copied token or clock does not survive.
  auto sending =
      shared->http->send(std::move(request), net::http::RequestBounds{cancel, attempt_deadline, shared->clock});
  auto sent = co_await std::move(sending);
  if (!sent) co_return TokenOutcome::of(failure_kind(sent.error()));
  // Taken as soon as send returns and before the body is read, so the time spent on the body does
  // not push the corrected expiry later.
  const std::uint64_t received_ms = shared->wall->now_ms();
  const std::uint16_t status = sent->status;
  // send answers a redirect as a failure; kept as a guard.
  if (status >= 300 && status <= 399) co_return TokenOutcome::of(Kind::network);
  // Only a 403 whose headers name the grant as invalid or expired may lead to a retry; any other
  // 403 is reported like the remaining statuses.
  if (status == 403) {
    co_return grant_refused(sent->headers) ? TokenOutcome::of(Kind::refused_grant)
                                           : TokenOutcome{Kind::http_status, {}, 0, status};
  }
  if (status != 200) co_return TokenOutcome{Kind::http_status, {}, 0, status};

  // Has to be read before the next statement moves the answer away.
  const std::optional<double> server_ms = http::read_date_header(sent->headers);
  auto reading = net::http::read_secret_body(std::move(*sent), kTokenBodyCap);
  auto body = co_await std::move(reading);
  if (!body) {
    // Unlike a failure of send, a body that breaks off for another reason than time counts as a
    // bad response, since a 200 had already arrived.
    const HttpFailure failure = body.error();
    co_return TokenOutcome::of(failure == HttpFailure::timeout || failure == HttpFailure::cancelled
                                   ? Kind::deadline
                                   : Kind::bad_response);
  }
  std::optional<TokenBody> token = read_token_body(body->view());
  // The token was copied into its own buffer by the reader, so the raw body can go at once,
  // whether or not it was accepted.
  body->wipe();
  if (!token) co_return TokenOutcome::of(Kind::bad_response);
  co_return TokenOutcome{Kind::token, std::move(token->access_token),
                         corrected_expiry(token->expires_at, server_ms, received_ms), 0};
}

// Makes at most two attempts. The second happens only if the first was refused for the grant it
// carried, enough time is left and a fresh grant arrives; in the other cases the first outcome is
// the answer. The second outcome is final, even if it is another refusal.
asio::awaitable<TokenOutcome> obtain_token(std::shared_ptr<const TtsShared> shared, rt::Instant deadline,
                                           rt::CancelToken cancel) {
  auto waiting = entitlement::acquire(shared->entitlement, deadline, false);
  std::optional<util::secret::SecretBytes> grant = co_await std::move(waiting);
  auto attempt = request_token(shared, view_of(grant), deadline, cancel);
  TokenOutcome first = co_await std::move(attempt);
  // A refusal without a grant is not retried, because there is no grant to replace.
  if (first.kind != Kind::refused_grant || !grant) co_return first;
  if (deadline - shared->clock->now() < kRetryMargin) co_return first;

  // Names the very grant that was refused, and must come before the reset, which ends the bytes
  // the view points at.
  shared->entitlement->drop_grant_if_current(grant->view());
  grant.reset();  // wiped as it goes
  auto forced = entitlement::acquire(shared->entitlement, deadline, true);
  std::optional<util::secret::SecretBytes> fresh = co_await std::move(forced);
  // The wait for the grant may have used up the time. The first outcome is returned then, so the
  // extension reads "http_403" and not a network error.
  if (!fresh || shared->clock->now() >= deadline) co_return first;
  auto retry = request_token(shared, view_of(fresh), deadline, cancel);
  TokenOutcome second = co_await std::move(retry);
  co_return second;
}

void send_token_reply(intake::ReplySlot& slot, const TokenOutcome& token) {
  slot.answer([&](std::string_view id) {
    return frames::encode_tts_token_response(id, token.access_token.view(), token.expires_at);
  });
}

void send_token_reply(intake::ReplySlot& slot, std::string_view code) { slot.answer_error(code); }

void finish_token_request(TokenOutcome outcome, rt::Instant deadline, const rt::Clock& clock,
                          intake::ReplySlot& slot) {
  if (outcome.kind != Kind::token) {
    send_token_reply(slot, reply_code(outcome));
    return;
  }
  // Checked again because the token may arrive just as time runs out; a token ready exactly at the
  // deadline already counts as late and is not sent.
  if (clock.now() < deadline) {
    send_token_reply(slot, outcome);
  } else {
    send_token_reply(slot, "deadline");
  }
  // Reached on both branches, after the reply has been encoded from the view, so a token that came
  // too late is wiped as well.
  outcome.access_token.wipe();
}

asio::awaitable<void> token_task(rt::Instant deadline, std::shared_ptr<const TtsShared> shared,
                                 intake::ReplySlot slot, rt::CancelToken cancel) {
  // Calling the coroutine only creates it; it starts running when within_deadline awaits it, which
  // covers the grant waits as well as the HTTP attempts.
  asio::awaitable<TokenOutcome> call = obtain_token(shared, deadline, cancel);
  // Made before its co_await: g++ 12 frees a by-value temporary of an awaited call's arguments twice.
  auto raced = intake::within_deadline(cancel, deadline, shared->clock, std::move(call));
  auto outcome = co_await std::move(raced);
  if (outcome) {
    // The slot is passed by reference and stays in this frame, so it outlives the reply made from
    // it.
    finish_token_request(std::move(*outcome), deadline, *shared->clock, slot);
  } else if (outcome.error() == intake::Cut::deadline) {
    send_token_reply(slot, "deadline");
  }
  // Cut by the transport's end: the slot's drop gives everything back, and nothing goes out on an ended link.
}

}  // namespace desktop_core::bridge::tts
