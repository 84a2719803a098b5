/*
 * Reads the speech usage over HTTP and turns the status, the body or a failure into a UsageAnswer.
 * usage_service races fetch_usage against the stop token and a deadline timer; fetch_usage awaits
 * read_usage, which sends the request and sorts the result, then logs one line from the cause and
 * failure handed back. The token and deadline also bound the HTTP exchange itself.
 */
#include "core/bridge/relay/usage/fetch.hpp"

#include <optional>
#include <utility>

#include "core/bridge/http/cloud_headers.hpp"
#include "core/bridge/relay/usage/record.hpp"
#include "core/log/log.hpp"
#include "core/net/http/exchange.hpp"
#include "core/rt/select.hpp"

namespace desktop_core::bridge::relay::usage {

namespace {

// Why a read gave no figure, as logged.
enum class Cause : std::uint8_t { headers, transport, status, body, not_a_record };

std::string_view cause_text(Cause cause) {
  switch (cause) {
    case Cause::headers: return "headers";
    case Cause::transport: return "transport";
    case Cause::status: return "status";
    case Cause::body: return "body";
    case Cause::not_a_record: return "not_a_record";
  }
  // Reached only by a value outside the enumerators.
  return "transport";
}

// The answer together with what its log line needs: cause is set only when the answer is
// unavailable, and failure only when the send or the body read reported one.
struct Read {
  UsageAnswer answer;
  std::optional<Cause> cause;
  std::optional<net::http::HttpFailure> failure;
};

Read unavailable(Cause cause, std::optional<net::http::HttpFailure> failure = std::nullopt) {
  return {UsageAnswer::unavailable(), cause, failure};
}

// State and token are taken by value because the coroutine keeps using them after it suspends,
// when a caller's temporaries may be gone.
asio::awaitable<Read> read_usage(UsageFetchState state, rt::CancelToken cancel, rt::Instant deadline) {
  net::http::CloudRequest request{"GET", state.endpoints->speech_url(kUsagePath), {}, std::nullopt};
  if (!http::identity_header_map(state.endpoints->speech_secret, state.device_id, request.headers)) {
    co_return unavailable(Cause::headers);
  }
  net::http::RequestBounds bounds{std::move(cancel), deadline, state.clock};
  auto sent = co_await state.http->send(std::move(request), bounds);
  if (!sent) co_return unavailable(Cause::transport, sent.error());
  const std::uint16_t status = sent->status;
  // A refusal is an answer of its own, so it carries no cause and is logged by outcome alone.
  // After it only an exact 200 goes on; a 204 counts as unavailable.
  if (status == 401 || status == 403) co_return Read{UsageAnswer::unauthorized(), std::nullopt, std::nullopt};
  if (status != 200) co_return unavailable(Cause::status);
  auto body = co_await net::http::read_body(std::move(*sent), kUsageBodyCap);
  if (!body) co_return unavailable(Cause::body, body.error());
  const std::optional<UsageRecord> record = read_usage_record(body->view());
  if (!record) co_return unavailable(Cause::not_a_record);
  co_return Read{UsageAnswer::of(*record), std::nullopt, std::nullopt};
}

std::string_view outcome_text(const UsageAnswer& answer) {
  switch (answer.kind) {
    case UsageAnswer::Kind::figure: return "figure";
    case UsageAnswer::Kind::unauthorized: return "unauthorized";
    case UsageAnswer::Kind::unavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace

asio::awaitable<UsageAnswer> fetch_usage(UsageFetchState state, rt::CancelToken cancel,
                                         rt::Instant deadline) {
  const Read read = co_await read_usage(std::move(state), std::move(cancel), deadline);
  if (!read.cause) {
    VQ_INFO(kLogTarget, "speech usage read", {"outcome", outcome_text(read.answer)});
  } else if (!read.failure) {
    VQ_INFO(kLogTarget, "speech usage read", {"outcome", outcome_text(read.answer)}, {"cause", cause_text(*read.cause)});
  } else {
    VQ_INFO(kLogTarget, "speech usage read", {"outcome", outcome_text(read.answer)}, {"cause", cause_text(*read.cause)},
            {"failure", net::http::display(*read.failure)});
  }
  co_return read.answer;
}

asio::awaitable<ServiceOutcome> usage_service(rt::CancelToken stop, rt::Instant deadline, UsageFetchState state) {
  if (stop.is_cancelled()) co_return ServiceOutcome{};
  // The timer is armed here, at the first step: the deadline counts from the caller's instant, not from a queue.
  const std::shared_ptr<rt::Clock> clock = state.clock;
  asio::awaitable<rt::WaitStatus> stopped = stop.cancelled();
  asio::awaitable<rt::WaitStatus> timer = clock->sleep_until(deadline);
  // The state is moved away here, which is why its clock was copied to a local first. The token is
  // copied, not moved, as the caller's signal has to reach the fetch as well.
  asio::awaitable<UsageAnswer> fetch = fetch_usage(std::move(state), stop, deadline);
  // The argument order is the preference and fixes the indexes read below: 0 stop, 1 timer, 2
  // fetch. If the answer and the deadline are ready together, the result is timed_out and the
  // answer is dropped.
  auto won = co_await rt::select_biased(std::move(stopped), std::move(timer), std::move(fetch));
  switch (won.index()) {
    case 0: co_return ServiceOutcome{};
    case 1: co_return ServiceOutcome{ServiceEnd::timed_out, UsageAnswer::unavailable()};
    default: break;
  }
  co_return ServiceOutcome{ServiceEnd::answered, std::move(std::get<2>(won))};
}

}  // namespace desktop_core::bridge::relay::usage
