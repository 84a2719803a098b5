#pragma once

// The deadline of an id request's task (tts token, voice): the task's work raced against its deadline and its
// token, polled in that order, so that a passed deadline wins over work that is ready in the same poll.
//
//   auto outcome = co_await intake::within_deadline(token, deadline, clock, request_voice(...));
//   if (!outcome && outcome.error() == intake::Cut::deadline) slot.answer_error("deadline");

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/net/http/exchange.hpp"
#include "core/rt/cancel.hpp"
#include "core/rt/clock.hpp"

namespace desktop_core::bridge::intake {

namespace asio = boost::asio;

enum class Cut : std::uint8_t { deadline, cancelled };

namespace detail {
template <class T>
asio::awaitable<std::expected<T, Cut>> as_expected(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}
}  // namespace detail

// The work's value, or the cut that came first: the token (the transport's end), then the deadline. A losing
// work is dropped, which abandons what it was doing.
template <class T>
asio::awaitable<std::expected<T, Cut>> within_deadline(rt::CancelToken token, rt::Instant deadline,
                                                       std::shared_ptr<rt::Clock> clock, asio::awaitable<T> work) {
  const net::http::RequestBounds bounds{std::move(token), deadline, std::move(clock)};
  auto done = co_await net::http::run_request(bounds, detail::as_expected<T>(std::move(work)));
  if (done) co_return std::move(*done);
  co_return std::unexpected(done.error() == net::http::HttpFailure::cancelled ? Cut::cancelled : Cut::deadline);
}

}  // namespace desktop_core::bridge::intake
