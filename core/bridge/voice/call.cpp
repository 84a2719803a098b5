/*
 * Carries out one voice request against the API host and reports the result as a VoiceOutcome.
 * request_voice chooses the steps by kind: a ticket or catalogue call first waits for a grant, a
 * preview builds a JSON body instead. Each then goes through voice_exchange, which makes a single
 * HTTP attempt and passes the answer to read_ok_answer or read_error_answer. Only the ticket call
 * may make a second attempt, after its grant was refused. The deadline and cancel token are handed
 * down through every step.
 */
#include "core/bridge/voice/call.hpp"

#include <utility>

#include "core/bridge/entitlement/grant.hpp"
#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/voice/answers.hpp"
#include "core/json/writer.hpp"
#include "core/net/http/exchange.hpp"
#include "core/net/url.hpp"

namespace desktop_core::bridge::voice {

namespace {

using Kind = VoiceOutcome::Kind;

// The sink of preview_body: straight into the wiping buffer.
struct WipingSink {
  net::http::WipingBytes* out;
  bool write(std::string_view bytes) {
    out->append(bytes);
    return true;
  }
};

// Compares only the first six characters, in lower case, so "Audio/MPEG" counts as audio. The
// length test comes first, so a shorter type is refused at once.
bool is_audio(std::optional<std::string_view> content_type) {
  if (!content_type || content_type->size() < 6) return false;
  return net::http::lower_ascii(content_type->substr(0, 6)) == "audio/";
}

// A cancelled call is reported like one that ran out of time; every other failure counts as
// network.
Kind failure_kind(net::http::HttpFailure failure) {
  return failure == net::http::HttpFailure::timeout || failure == net::http::HttpFailure::cancelled ? Kind::deadline
                                                                                          : Kind::network;
}

asio::awaitable<VoiceOutcome> read_ok_answer(const VoiceCall& call, net::http::CloudAnswer answer) {
  if (net::http::has_unsupported_encoding(answer.headers)) co_return VoiceOutcome::of(Kind::bad_response);
  // Read now because the answer, headers included, is moved into the body reader below.
  const bool audio = is_audio(answer.headers.first("content-type"));
  std::expected<net::http::WipingBytes, net::http::HttpFailure> body;
  if (call.read == AnswerRead::secret) {
    body = co_await net::http::read_secret_body(std::move(answer), call.cap);
  } else {
    body = co_await net::http::read_body(std::move(answer), call.cap);
  }
  if (!body) {
    // A body over the cap is the answer's fault, not the connection's, so it becomes bad_response
    // and not network.
    co_return VoiceOutcome::of(body.error() == net::http::HttpFailure::too_large ? Kind::bad_response
                                                                            : failure_kind(body.error()));
  }
  VoiceOutcome outcome = VoiceOutcome::of(call.read == AnswerRead::secret ? Kind::secret_body : Kind::plain_body);
  outcome.body = std::move(*body);
  outcome.audio = audio;
  co_return outcome;
}

asio::awaitable<VoiceOutcome> read_error_answer(net::http::CloudAnswer answer) {
  VoiceOutcome outcome = VoiceOutcome::of(Kind::status_error);
  outcome.status = answer.status;
  if (answer.status == 403) {
    // On a 403 this header alone decides the outcome and the body is left unread. The entitlement
    // flag set here is what ticket_call looks for before it tries again.
    if (auto status = entitlement::read_status_header(answer.headers)) {
      outcome.code = *status == entitlement::EntitlementStatus::invalid ? "entitlement_invalid" : "entitlement_expired";
      outcome.entitlement = true;
      co_return outcome;
    }
  }
  if (net::http::has_unsupported_encoding(answer.headers)) co_return outcome;
  auto body = co_await net::http::read_body(std::move(answer), kErrorAnswerCap);
  if (!body) {
    // Running out of time replaces the status outcome. Any other read failure keeps the status and
    // just leaves the code out.
    if (body.error() == net::http::HttpFailure::timeout || body.error() == net::http::HttpFailure::cancelled) {
      co_return VoiceOutcome::of(Kind::deadline);
    }
    co_return outcome;
  }
  outcome.code = read_error_code(body->view());
  co_return outcome;
}

// A copy of a grant that wipes itself, held for one call.
using Grant = std::optional<util::secret::SecretBytes>;

// The view borrows from the grant, so the caller must keep the grant alive until the exchange has
// finished.
std::optional<std::string_view> view_of(const Grant& grant) {
  if (!grant) return std::nullopt;
  return grant->view();
}

// At most two exchanges. The second happens only if the first was refused over the entitlement, a
// grant had been sent with it, and at least kRetryLeft remains.
asio::awaitable<VoiceOutcome> ticket_call(const VoiceShared& shared, rt::Instant deadline,
                                          const rt::CancelToken& token) {
  const VoiceCall& call = voice_call(VoiceKind::ticket);
  const std::optional<net::http::WipingBytes> no_body;
  Grant grant = co_await entitlement::acquire(shared.entitlement, deadline, false);
  VoiceOutcome first = co_await voice_exchange(call, view_of(grant), no_body, deadline, shared, token);
  if (first.kind != Kind::status_error || !first.entitlement || !grant) co_return first;
  if (rt::remaining(shared.clock->now(), deadline) < kRetryLeft) co_return first;
  // Must come before the reset, since the view passed here points into the grant.
  shared.entitlement->drop_grant_if_current(grant->view());
  grant.reset();
  Grant forced = co_await entitlement::acquire(shared.entitlement, deadline, true);
  // Without a new grant in time the first refusal is returned, so the caller still learns the
  // entitlement error and not a bare deadline.
  if (!forced || shared.clock->now() >= deadline) co_return first;
  co_return co_await voice_exchange(call, view_of(forced), no_body, deadline, shared, token);
}

}  // namespace

std::optional<net::http::RequestUrl> voice_url(const net::CloudEndpoints& endpoints, std::string_view path) {
  if (endpoints.api_host.empty()) return std::nullopt;
  const net::http::RequestUrl url = endpoints.api_url(path);
  auto parsed = net::url::parse(url.text());
  // The built URL is parsed and written back, and must come out equal. A host text that the parser
  // reads differently, for example as more than a host, is refused here and never requested.
  if (!parsed) return std::nullopt;
  auto read_back = net::http::request_url(*parsed);
  if (!read_back || *read_back != url) return std::nullopt;
  return url;
}

std::optional<net::http::WipingBytes> preview_body(std::string_view voice_id, std::string_view language) {
  net::http::WipingBytes body;
  body.reserve(128);
  WipingSink sink{&body};
  // The raw pieces carry no quotes around the values; write_string supplies them, as in
  // {"voiceId":"v1","language":"en"}. The first failed write ends the chain and gives none.
  if (!json::write_raw(sink, "{\"voiceId\":") || !json::write_string(sink, voice_id) ||
      !json::write_raw(sink, ",\"language\":") || !json::write_string(sink, language) ||
      !json::write_raw(sink, "}")) {
    return std::nullopt;
  }
  return body;
}

asio::awaitable<VoiceOutcome> voice_exchange(const VoiceCall& call, std::optional<std::string_view> grant,
                                             const std::optional<net::http::WipingBytes>& body, rt::Instant deadline,
                                             const VoiceShared& shared, const rt::CancelToken& token) {
  const rt::Instant now = shared.clock->now();
  // The attempt gets its own bound, but never more than the whole call has left.
  const rt::Instant attempt_deadline = rt::earlier(deadline, rt::saturating_add(now, kAttemptBound));
  // Checked before anything is built: a passed deadline or a cancelled token ends the call without
  // a request being sent.
  if (attempt_deadline <= now || token.is_cancelled()) co_return VoiceOutcome::of(Kind::deadline);
  auto headers = http::cloud_headers(*shared.endpoints, shared.device_id, grant);
  auto url = voice_url(*shared.endpoints, call.path);
  if (!headers || !url) co_return VoiceOutcome::of(Kind::network);
  net::http::CloudRequest request{std::string(call.method), std::move(*url), std::move(*headers), body};
  // Named, not a braced temporary in the co_await (core/rt/wait.hpp says why).
  net::http::RequestBounds bounds{token, attempt_deadline, shared.clock};
  auto sent = co_await shared.http->send(std::move(request), std::move(bounds));
  if (!sent) co_return VoiceOutcome::of(failure_kind(sent.error()));
  // Redirects are not followed here; a 3xx answer ends as a network failure.
  if (sent->status >= 300 && sent->status <= 399) co_return VoiceOutcome::of(Kind::network);
  // Only 200 is a success. Another 2xx, such as 204, goes to read_error_answer and becomes a
  // status_error.
  if (sent->status == 200) co_return co_await read_ok_answer(call, std::move(*sent));
  co_return co_await read_error_answer(std::move(*sent));
}

// The request is taken by reference and must outlive the call, while the shared services are held
// by value for as long as the coroutine runs.
asio::awaitable<VoiceOutcome> request_voice(const VoiceRequest& request, std::shared_ptr<const VoiceShared> shared,
                                            rt::Instant deadline, rt::CancelToken token) {
  switch (request.kind) {
    case VoiceKind::ticket: co_return co_await ticket_call(*shared, deadline, token);
    case VoiceKind::catalog: {
      // The catalogue waits at most 1 s for a grant and is then requested with or without one.
      // With 6 s left, at least about 5 s remain for the exchange, subject to its own bound.
      const rt::Instant wait_until =
          rt::earlier(deadline, rt::saturating_add(shared->clock->now(), std::chrono::seconds(1)));
      const std::optional<net::http::WipingBytes> no_body;
      Grant grant = co_await entitlement::acquire(shared->entitlement, wait_until, false);
      co_return co_await voice_exchange(voice_call(VoiceKind::catalog), view_of(grant), no_body, deadline, *shared,
                                        token);
    }
    case VoiceKind::preview: {
      const std::optional<net::http::WipingBytes> body = preview_body(request.voice_id, request.language);
      if (!body) co_return VoiceOutcome::of(Kind::bad_response);
      // A preview is sent without a grant, so there is no grant wait either.
      co_return co_await voice_exchange(voice_call(VoiceKind::preview), std::nullopt, body, deadline, *shared,
                                        token);
    }
  }
  // Reached only when the kind matches no case above.
  co_return VoiceOutcome::of(Kind::network);
}

}  // namespace desktop_core::bridge::voice
